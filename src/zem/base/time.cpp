#include "zem/base/time.hpp"

// date.h's parser trips a false "may be used uninitialized" warning in g++ 12.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <date/date.h>
#pragma GCC diagnostic pop

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <sstream>

#include "zem/base/errors.hpp"

namespace zem {

namespace {

constexpr int64_t kNsPerSecond = kNanosecondsPerSecond;
constexpr int64_t kNsPerDay = kNanosecondsPerDay;

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads exactly `n` digits at text[pos]; false when one is not a digit.
inline bool read_digits(std::string_view text, size_t pos, size_t n, int& out) {
    if (pos + n > text.size()) return false;
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
        const char c = text[pos + i];
        if (!is_digit(c)) return false;
        v = v * 10 + (c - '0');
    }
    out = v;
    return true;
}

// Reads one or two digits at text[pos] and moves pos past them.
inline bool read_1_or_2_digits(std::string_view text, size_t& pos, int& out) {
    if (pos >= text.size() || !is_digit(text[pos])) return false;
    int v = text[pos++] - '0';
    if (pos < text.size() && is_digit(text[pos])) v = v * 10 + (text[pos++] - '0');
    out = v;
    return true;
}

inline void put2(std::string& s, int v) {
    s.push_back(static_cast<char>('0' + v / 10));
    s.push_back(static_cast<char>('0' + v % 10));
}

void put_year(std::string& s, int64_t y) {
    if (y >= 0 && y <= 9999) {
        s.push_back(static_cast<char>('0' + y / 1000));
        s.push_back(static_cast<char>('0' + (y / 100) % 10));
        s.push_back(static_cast<char>('0' + (y / 10) % 10));
        s.push_back(static_cast<char>('0' + y % 10));
    } else {
        s += std::to_string(y);
    }
}

// Appends "." and the fraction: 6 digits, or 9 when there are nanoseconds.
void put_fraction(std::string& s, int64_t ns) {
    if (ns == 0) return;
    char buf[10];
    int64_t v = ns;
    for (int i = 8; i >= 0; --i) {
        buf[i] = static_cast<char>('0' + v % 10);
        v /= 10;
    }
    s.push_back('.');
    s.append(buf, ns % 1000 == 0 ? 6 : 9);
}

}  // namespace

bool is_leap_year(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int days_in_month(int year, int month) {
    static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month == 2 && is_leap_year(year)) return 29;
    return kDays[month - 1];
}

int64_t days_from_civil(int64_t y, int m, int d) {
    y -= m <= 2 ? 1 : 0;
    const int64_t era = floor_div(y, 400);
    const int64_t yoe = y - era * 400;
    const int64_t mp = m > 2 ? m - 3 : m + 9;
    const int64_t doy = (153 * mp + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

CivilDate civil_from_days(int64_t z) {
    z += 719468;
    const int64_t era = floor_div(z, 146097);
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    return {yoe + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

std::optional<Timestamp> timestamp_from_days(int64_t days, int64_t nanoseconds_of_day) {
    // Wide arithmetic: on the first day of the range the day's start lies
    // before the range while the instant itself does not.
    const __int128 ns = static_cast<__int128>(days) * kNsPerDay + nanoseconds_of_day;
    // The lowest count is kept free: columns use it as their missing marker.
    if (ns <= std::numeric_limits<int64_t>::min() || ns > std::numeric_limits<int64_t>::max()) return std::nullopt;
    return Timestamp(Duration(static_cast<int64_t>(ns)));
}

std::optional<Timestamp> make_timestamp(const TimeParts& p) {
    if (p.month < 1 || p.month > 12 || p.day < 1) return std::nullopt;
    // Years far outside the range would overflow the day count below.
    if (p.year < -1'000'000 || p.year > 1'000'000) return std::nullopt;
    if (p.day > days_in_month(p.year, p.month)) return std::nullopt;
    if (p.hour < 0 || p.hour > 23 || p.minute < 0 || p.minute > 59 || p.second < 0 ||
        p.second > 59 || p.nanosecond < 0 || p.nanosecond >= kNsPerSecond)
        return std::nullopt;
    const int64_t sod = (int64_t{p.hour} * 3600 + p.minute * 60 + p.second) * kNsPerSecond +
                        p.nanosecond;
    return timestamp_from_days(days_from_civil(p.year, p.month, p.day), sod);
}

std::optional<Timestamp> make_timestamp(int year, int month, int day, int hour, int minute,
                                        int second, int64_t nanosecond) {
    return make_timestamp(TimeParts{year, month, day, hour, minute, second, nanosecond});
}

TimeParts split_timestamp(const Timestamp& t) {
    const int64_t ns = t.time_since_epoch().count();
    const int64_t days = floor_div(ns, kNsPerDay);
    int64_t rest = floor_mod(ns, kNsPerDay);
    const CivilDate c = civil_from_days(days);
    TimeParts p;
    p.year = static_cast<int>(c.year);
    p.month = c.month;
    p.day = c.day;
    p.nanosecond = rest % kNsPerSecond;
    rest /= kNsPerSecond;
    p.second = static_cast<int>(rest % 60);
    rest /= 60;
    p.minute = static_cast<int>(rest % 60);
    p.hour = static_cast<int>(rest / 60);
    return p;
}

// ---- parsing --------------------------------------------------------------

std::optional<Timestamp> parse_timestamp(std::string_view s) {
    // Surrounding blanks are ignored.
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' ||
                          s.back() == '\n'))
        s.remove_suffix(1);
    TimeParts p;
    size_t pos = 0;
    // Date: YYYY-M[M]-D[D] (or with "/").
    if (!read_digits(s, 0, 4, p.year) || s.size() < 8) return std::nullopt;
    const char sep = s[4];
    if (sep != '-' && sep != '/') return std::nullopt;
    pos = 5;
    if (!read_1_or_2_digits(s, pos, p.month) || pos >= s.size() || s[pos] != sep)
        return std::nullopt;
    ++pos;
    if (!read_1_or_2_digits(s, pos, p.day)) return std::nullopt;
    if (pos < s.size()) {
        // Time: H[H]:M[M][:S[S][.f up to 9 digits]] after one blank or "T".
        if (s[pos] != ' ' && s[pos] != 'T') return std::nullopt;
        ++pos;
        if (!read_1_or_2_digits(s, pos, p.hour) || pos >= s.size() || s[pos] != ':')
            return std::nullopt;
        ++pos;
        if (!read_1_or_2_digits(s, pos, p.minute)) return std::nullopt;
        if (pos < s.size()) {
            if (s[pos] != ':') return std::nullopt;
            ++pos;
            if (!read_1_or_2_digits(s, pos, p.second)) return std::nullopt;
            if (pos < s.size()) {
                if (s[pos] != '.') return std::nullopt;
                ++pos;
                const size_t start = pos;
                int64_t frac = 0;
                while (pos < s.size() && is_digit(s[pos]) && pos - start < 9) {
                    frac = frac * 10 + (s[pos] - '0');
                    ++pos;
                }
                const size_t n = pos - start;
                if (n == 0 || pos != s.size()) return std::nullopt;
                for (size_t i = n; i < 9; ++i) frac *= 10;
                p.nanosecond = frac;
            }
        }
    }
    return make_timestamp(p);
}

namespace {

// Rewrites a strptime format for date::parse, which reads the fraction of
// the seconds through "%S" when parsing at nanosecond precision: "%S.%f"
// becomes "%S" and `has_fraction` is set. "%T" is spelled out as
// "%H:%M:%S", so that its seconds are screened like any other.
std::string adapt_parse_format(std::string_view format, bool& has_fraction) {
    std::string out;
    out.reserve(format.size());
    has_fraction = false;
    for (size_t i = 0; i < format.size(); ++i) {
        if (format[i] == '%' && i + 1 < format.size()) {
            if (format.compare(i, 5, "%S.%f") == 0) {
                out += "%S";
                has_fraction = true;
                i += 4;
                continue;
            }
            if (format[i + 1] == 'T') {
                // The same reads as "%T", with the seconds screened on their own.
                out += "%H:%M:%S";
                ++i;
                continue;
            }
            out.push_back(format[i]);
            out.push_back(format[i + 1]);
            ++i;
            continue;
        }
        out.push_back(format[i]);
    }
    return out;
}

// The stream position after reading `text` with the format `prefix`;
// none when that part of the text already fails.
template <class Precision>
std::optional<std::size_t> position_after(std::string_view text, const std::string& prefix) {
    std::istringstream in{std::string(text)};
    in.imbue(std::locale::classic());
    date::fields<Precision> fds{};
    std::chrono::minutes offset{0};
    date::from_stream(in, prefix.c_str(), fds, static_cast<std::string*>(nullptr), &offset);
    if (in.fail()) return std::nullopt;
    const auto at = in.tellg();
    return at < 0 ? text.size() : static_cast<std::size_t>(at);
}

// True when `fmt` can be handed to date::from_stream with `text`. The date
// library reads some texts into undefined behaviour, so those are refused
// here (none of them would parse anyway):
// - a field width of three digits or more (the width itself overflows);
// - "%S" (and "%T", which ends in it) where the text has no digit or "."
//   (the seconds are converted from a number never set);
// - "%z" where the text has a "-" without the digits of an offset (an
//   unset offset is negated).
// Each "%S" and "%z" is checked by reading the text up to it first.
template <class Precision>
bool safe_for_date(std::string_view text, const std::string& fmt) {
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    for (std::size_t i = 0; i < fmt.size(); ++i) {
        if (fmt[i] != '%') continue;
        const std::size_t start = i++;
        std::size_t width_digits = 0;
        while (i < fmt.size() && digit(fmt[i])) {
            ++i;
            ++width_digits;
        }
        if (width_digits > 2) return false;
        bool modified = false;
        if (i < fmt.size() && (fmt[i] == 'E' || fmt[i] == 'O')) {
            modified = true;
            ++i;
        }
        if (i >= fmt.size()) break;
        const char c = fmt[i];
        if ((c == 'S' && !modified) || c == 'z') {
            const auto at = position_after<Precision>(text, fmt.substr(0, start));
            if (!at) return false;
            const std::string_view rest = text.substr(*at);
            if (c == 'S' && (rest.empty() || !(digit(rest[0]) || rest[0] == '.'))) return false;
            if (c == 'z' && !rest.empty() && rest[0] == '-') {
                const std::size_t need = modified ? 1 : 2;
                if (rest.size() < 1 + need) return false;
                for (std::size_t k = 1; k <= need; ++k) {
                    if (!digit(rest[k])) return false;
                }
            }
        }
    }
    return true;
}

template <class Precision>
std::optional<Timestamp> parse_with_date(std::string_view text, const std::string& fmt) {
    if (!safe_for_date<Precision>(text, fmt)) return std::nullopt;
    std::istringstream in{std::string(text)};
    in.imbue(std::locale::classic());
    // Parsed into fields and assembled here, so that a year far outside the
    // nanosecond range is refused instead of overflowing.
    date::fields<Precision> fds{};
    fds.has_tod = true;
    std::chrono::minutes offset{0};
    date::from_stream(in, fmt.c_str(), fds, static_cast<std::string*>(nullptr), &offset);
    if (in.fail() || !fds.ymd.ok() || !fds.tod.in_conventional_range()) return std::nullopt;
    // The whole text must be used.
    in.peek();
    if (!in.eof()) return std::nullopt;
    const int64_t days = date::sys_days(fds.ymd).time_since_epoch().count();
    const int64_t tod =
        std::chrono::duration_cast<Duration>(fds.tod.to_duration() - offset).count();
    return timestamp_from_days(days, tod);
}

}  // namespace

std::optional<Timestamp> parse_timestamp(std::string_view text, std::string_view format) {
    return TimeFormat(format).parse(text);
}

TimeFormat::TimeFormat(std::string_view format) {
    adapted_ = adapt_parse_format(format, has_fraction_);
    invalid_ = adapted_.find("%f") != std::string::npos;  // "%f" only after "%S."
    if (invalid_ || has_fraction_) return;
    // The direct reading covers the numeric fields at their default widths,
    // each at most once, and plain characters other than white space and "%"
    // (a blank stands for exactly one blank in the text).
    std::string seen;
    for (std::size_t i = 0; i < adapted_.size(); ++i) {
        const char c = adapted_[i];
        if (c == '%') {
            if (i + 1 >= adapted_.size()) return;
            const char f = adapted_[++i];
            const unsigned char width = f == 'Y' ? 4 : 2;
            if (std::string_view("YmdHMS").find(f) == std::string_view::npos || seen.find(f) != std::string::npos) {
                return;
            }
            seen.push_back(f);
            pieces_.push_back({f, 0, width});
        } else if (c == ' ' || !std::isspace(static_cast<unsigned char>(c))) {
            pieces_.push_back({0, c, 0});
        } else {
            return;
        }
    }
    simple_ = seen.find('Y') != std::string::npos && seen.find('m') != std::string::npos &&
              seen.find('d') != std::string::npos;
}

bool TimeFormat::parse_simple(std::string_view text, TimeParts& parts) const {
    std::size_t pos = 0;
    const std::size_t n = text.size();
    for (const Piece& p : pieces_) {
        if (!p.field) {
            if (pos >= n || text[pos] != p.literal) return false;
            ++pos;
            continue;
        }
        // As many digits as the field takes, at least one (as the general
        // path reads them); a sign or a fraction goes to the general path.
        int v = 0;
        std::size_t k = 0;
        while (k < p.width && pos < n && is_digit(text[pos])) {
            v = v * 10 + (text[pos++] - '0');
            ++k;
        }
        if (k == 0) return false;
        switch (p.field) {
            case 'Y': parts.year = v; break;
            case 'm': parts.month = v; break;
            case 'd': parts.day = v; break;
            case 'H': parts.hour = v; break;
            case 'M': parts.minute = v; break;
            case 'S':
                if (pos < n && text[pos] == '.') return false;
                parts.second = v;
                break;
        }
    }
    return pos == n;
}

std::optional<Timestamp> TimeFormat::parse(std::string_view text) const {
    if (invalid_) return std::nullopt;
    if (simple_) {
        TimeParts parts;
        if (parse_simple(text, parts)) return make_timestamp(parts);
    }
    // Without "%f" the seconds are whole, so "%S" must not read a fraction.
    if (has_fraction_) return parse_with_date<std::chrono::nanoseconds>(text, adapted_);
    return parse_with_date<std::chrono::seconds>(text, adapted_);
}

// ---- time cells of data files ----------------------------------------------

namespace {

// The text and its zone: "Z" or an offset at the end of a text that has a
// clock time (a ":" before it). `offset` is the zone's distance from UTC.
// False when the text has no zone (it is left whole).
bool split_zone(std::string_view& s, std::chrono::minutes& offset) {
    const auto has_clock = [](std::string_view body) { return body.find(':') != std::string_view::npos; };
    const auto ends_in_digit = [](std::string_view body) {
        while (!body.empty() && body.back() == ' ') body.remove_suffix(1);
        return !body.empty() && is_digit(body.back());
    };
    if (!s.empty() && (s.back() == 'Z' || s.back() == 'z')) {
        const std::string_view body = s.substr(0, s.size() - 1);
        if (!has_clock(body) || !ends_in_digit(body)) return false;
        s = body;
        offset = std::chrono::minutes(0);
        return true;
    }
    // "+HH:MM", "+HHMM", "+HH" (or "-").
    for (const std::size_t width : {std::size_t{6}, std::size_t{5}, std::size_t{3}}) {
        if (s.size() <= width) continue;
        const std::string_view zone = s.substr(s.size() - width);
        if (zone[0] != '+' && zone[0] != '-') continue;
        int hours = 0, minutes = 0;
        if (!read_digits(zone, 1, 2, hours)) continue;
        if (width == 6 && (zone[3] != ':' || !read_digits(zone, 4, 2, minutes))) continue;
        if (width == 5 && !read_digits(zone, 3, 2, minutes)) continue;
        if (hours > 23 || minutes > 59) continue;
        const std::string_view body = s.substr(0, s.size() - width);
        if (!has_clock(body) || !ends_in_digit(body)) continue;
        s = body;
        offset = std::chrono::minutes(hours * 60 + minutes) * (zone[0] == '-' ? -1 : 1);
        return true;
    }
    return false;
}

// The text with hour 24 of a day ("24:00", "24:00:00", "24:00:00.000")
// written as hour 0; none when the text has no such clock time.
std::optional<std::string> hour_24_as_0(std::string_view s) {
    for (auto p = s.find("24:00"); p != std::string_view::npos; p = s.find("24:00", p + 1)) {
        if (p > 0 && s[p - 1] != ' ' && s[p - 1] != 'T') continue;
        std::string_view rest = s.substr(p + 5);
        if (rest.starts_with(":00")) {
            rest.remove_prefix(3);
            if (rest.starts_with('.')) {
                rest.remove_prefix(1);
                if (rest.empty()) break;
                while (!rest.empty() && rest.front() == '0') rest.remove_prefix(1);
            }
        }
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        if (!rest.empty()) continue;
        std::string out(s);
        out[p] = '0';
        out[p + 1] = '0';
        return out;
    }
    return std::nullopt;
}

std::optional<Timestamp> parse_clock_text(std::string_view s, const TimeFormat* format) {
    if (format) {
        if (auto t = format->parse(s)) return t;
    }
    if (auto t = parse_timestamp(s)) return t;
    if (const auto midnight = hour_24_as_0(s)) {
        std::optional<Timestamp> t;
        if (format) t = format->parse(*midnight);
        if (!t) t = parse_timestamp(*midnight);
        if (t) return timestamp_from_days(floor_div(t->time_since_epoch().count(), kNanosecondsPerDay) + 1,
                                          floor_mod(t->time_since_epoch().count(), kNanosecondsPerDay));
    }
    return std::nullopt;
}

}  // namespace

std::optional<Timestamp> parse_time_cell(std::string_view text, const TimeFormat* format) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
        text.remove_suffix(1);
    }
    if (auto t = parse_clock_text(text, format)) return t;
    std::chrono::minutes offset{0};
    if (!split_zone(text, offset)) return std::nullopt;
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    const auto local = parse_clock_text(text, format);
    if (!local) return std::nullopt;
    int64_t utc_ns = 0;
    if (__builtin_sub_overflow(local->time_since_epoch().count(), std::chrono::duration_cast<Duration>(offset).count(),
                               &utc_ns)) {
        return std::nullopt;
    }
    return timestamp_from_days(floor_div(utc_ns, kNanosecondsPerDay), floor_mod(utc_ns, kNanosecondsPerDay));
}

// ---- formatting -----------------------------------------------------------

std::string format_timestamp(const Timestamp& t) {
    std::string s;
    s.reserve(29);
    append_timestamp(s, t);
    return s;
}

void append_timestamp(std::string& s, const Timestamp& t) {
    const TimeParts p = split_timestamp(t);
    if (p.year < 0 || p.year > 9999 || p.nanosecond != 0) {
        put_year(s, p.year);
        s.push_back('-');
        put2(s, p.month);
        s.push_back('-');
        put2(s, p.day);
        s.push_back(' ');
        put2(s, p.hour);
        s.push_back(':');
        put2(s, p.minute);
        s.push_back(':');
        put2(s, p.second);
        put_fraction(s, p.nanosecond);
        return;
    }
    // Four-digit years at whole seconds, the common case: one append.
    char text[19] = {'0', '0', '0', '0', '-', '0', '0', '-', '0', '0', ' ', '0', '0', ':', '0', '0', ':', '0', '0'};
    auto two = [&](int at, int v) {
        text[at] = static_cast<char>('0' + v / 10);
        text[at + 1] = static_cast<char>('0' + v % 10);
    };
    two(0, p.year / 100);
    two(2, p.year % 100);
    two(5, p.month);
    two(8, p.day);
    two(11, p.hour);
    two(14, p.minute);
    two(17, p.second);
    s.append(text, sizeof text);
}

std::string format_timestamp(const std::optional<Timestamp>& t) {
    return t ? format_timestamp(*t) : std::string("NaT");
}

std::string format_timestamp(const Timestamp& t, std::string_view strftime_format) {
    // "%f" is expanded here; the rest goes to date::format at whole seconds so
    // that "%S" gives two digits as strftime does.
    const int64_t ns = t.time_since_epoch().count();
    const int64_t sub = floor_mod(ns, kNsPerSecond);
    std::string fmt;
    fmt.reserve(strftime_format.size() + 8);
    for (size_t i = 0; i < strftime_format.size(); ++i) {
        const char c = strftime_format[i];
        if (c == '%' && i + 1 < strftime_format.size()) {
            const char k = strftime_format[i + 1];
            ++i;
            if (k == 'f') {
                const std::string digits = std::to_string(sub / 1000);
                fmt.append(6 - digits.size(), '0');
                fmt += digits;
            } else {
                fmt.push_back('%');
                fmt.push_back(k);
            }
            continue;
        }
        fmt.push_back(c);
    }
    const auto secs = std::chrono::floor<std::chrono::seconds>(t);
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << date::format(fmt, secs);
    return out.str();
}

// ---- durations ------------------------------------------------------------

std::string format_duration(const Duration& d) {
    const int64_t ns = d.count();
    const int64_t days = floor_div(ns, kNsPerDay);
    int64_t rest = floor_mod(ns, kNsPerDay);
    const int64_t frac = rest % kNsPerSecond;
    rest /= kNsPerSecond;
    std::string s = std::to_string(days);
    s += days < 0 ? " days +" : " days ";
    put2(s, static_cast<int>(rest / 3600));
    s.push_back(':');
    put2(s, static_cast<int>((rest / 60) % 60));
    s.push_back(':');
    put2(s, static_cast<int>(rest % 60));
    put_fraction(s, frac);
    return s;
}

std::string format_duration(const std::optional<Duration>& d) {
    return d ? format_duration(*d) : std::string("NaT");
}

std::optional<Duration> to_duration(double count, const Duration& unit) {
    const double ns = std::nearbyint(count * static_cast<double>(unit.count()));
    // 2^63 is exact in double; anything at or beyond it does not fit.
    constexpr double kLimit = 9223372036854775808.0;
    if (!(ns > -kLimit && ns < kLimit)) return std::nullopt;  // also NaN
    return Duration(static_cast<int64_t>(ns));
}

// ---- calendar arithmetic --------------------------------------------------

std::optional<Timestamp> add_months(const Timestamp& t, int64_t months) {
    const int64_t ns = t.time_since_epoch().count();
    const int64_t days = floor_div(ns, kNsPerDay);
    const int64_t sod = floor_mod(ns, kNsPerDay);
    const CivilDate c = civil_from_days(days);
    if (months > 12'000'000 || months < -12'000'000) return std::nullopt;
    const int64_t total = c.year * 12 + (c.month - 1) + months;
    const int64_t y = floor_div(total, 12);
    const int m = static_cast<int>(floor_mod(total, 12)) + 1;
    const int d = std::min(c.day, days_in_month(static_cast<int>(y), m));
    return timestamp_from_days(days_from_civil(y, m, d), sod);
}

std::optional<Timestamp> add_years(const Timestamp& t, int64_t years) {
    if (years > 1'000'000 || years < -1'000'000) return std::nullopt;
    return add_months(t, years * 12);
}

namespace {

// The start of day `days` plus `ns` (a period's start, at or before a time
// of the range), the range's first time where that start lies before it:
// the first day, week, month or year of the range begins before the range
// does (1677-09-21 00:12:43), and its count of nanoseconds overflows.
Timestamp period_start(__int128 ns) {
    // The lowest count is kept free, as timestamp_from_days keeps it.
    constexpr __int128 first = static_cast<__int128>(std::numeric_limits<int64_t>::min()) + 1;
    return Timestamp(Duration(static_cast<int64_t>(ns < first ? first : ns)));
}

Timestamp start_of_day(int64_t days) { return period_start(static_cast<__int128>(days) * kNsPerDay); }

}  // namespace

Timestamp floor_day(const Timestamp& t) {
    return start_of_day(floor_div(t.time_since_epoch().count(), kNsPerDay));
}

Timestamp floor_week(const Timestamp& t) {
    const int64_t days = floor_div(t.time_since_epoch().count(), kNsPerDay);
    // 1970-01-01 was a Thursday: Monday is 3 days before it.
    return start_of_day(days - floor_mod(days + 3, 7));
}

Timestamp floor_month(const Timestamp& t) {
    const int64_t days = floor_div(t.time_since_epoch().count(), kNsPerDay);
    const CivilDate c = civil_from_days(days);
    return start_of_day(days_from_civil(c.year, c.month, 1));
}

Timestamp floor_year(const Timestamp& t) {
    const int64_t days = floor_div(t.time_since_epoch().count(), kNsPerDay);
    const CivilDate c = civil_from_days(days);
    return start_of_day(days_from_civil(c.year, 1, 1));
}

Timestamp floor_to(const Timestamp& t, const Duration& step) {
    if (step.count() <= 0) throw ValueError("step must be positive");
    const int64_t ns = t.time_since_epoch().count();
    return period_start(static_cast<__int128>(floor_div(ns, step.count())) * step.count());
}

// ---- frequencies ----------------------------------------------------------

Duration parse_frequency(std::string_view text) {
    size_t pos = 0;
    int64_t count = 1;
    bool has_count = false;
    while (pos < text.size() && is_digit(text[pos])) {
        if (!has_count) count = 0;
        has_count = true;
        if (__builtin_mul_overflow(count, 10, &count) ||
            __builtin_add_overflow(count, text[pos] - '0', &count))
            throw ValueError("Invalid frequency: " + std::string(text));
        ++pos;
    }
    const std::string_view unit = text.substr(pos);
    int64_t unit_ns = 0;
    if (unit == "S" || unit == "s") unit_ns = kNsPerSecond;
    else if (unit == "T" || unit == "min") unit_ns = 60 * kNsPerSecond;
    else if (unit == "H" || unit == "h") unit_ns = 3600 * kNsPerSecond;
    else if (unit == "D" || unit == "d") unit_ns = kNsPerDay;
    else if (unit == "W") unit_ns = 7 * kNsPerDay;
    else if (unit == "L" || unit == "ms") unit_ns = 1'000'000;
    else if (unit == "U" || unit == "us") unit_ns = 1'000;
    else if (unit == "N" || unit == "ns") unit_ns = 1;
    else throw ValueError("Invalid frequency: " + std::string(text));
    if (count == 0) throw ValueError("Invalid frequency: " + std::string(text) + " (zero step)");
    int64_t ns = 0;
    if (__builtin_mul_overflow(count, unit_ns, &ns))
        throw ValueError("Invalid frequency: " + std::string(text));
    return Duration(ns);
}

// ---- ranges ---------------------------------------------------------------

std::vector<Timestamp> date_range(const Timestamp& start, const Timestamp& end,
                                  const Duration& step) {
    if (step.count() <= 0) throw ValueError("date range step must be positive");
    std::vector<Timestamp> out;
    if (end < start) return out;
    // Count first so that a huge span with a tiny step fails cleanly instead
    // of exhausting memory one element at a time.
    const auto span = static_cast<uint64_t>(end.time_since_epoch().count()) -
                      static_cast<uint64_t>(start.time_since_epoch().count());
    const uint64_t n = span / static_cast<uint64_t>(step.count()) + 1;
    out.reserve(n);
    const auto first = static_cast<uint64_t>(start.time_since_epoch().count());
    const auto stride = static_cast<uint64_t>(step.count());
    for (uint64_t i = 0; i < n; ++i)
        out.push_back(Timestamp(Duration(static_cast<int64_t>(first + i * stride))));
    return out;
}

std::vector<Timestamp> date_range(const Timestamp& start, const Timestamp& end,
                                  std::string_view frequency) {
    return date_range(start, end, parse_frequency(frequency));
}

bool nat_less(const std::optional<Timestamp>& a, const std::optional<Timestamp>& b) {
    return a && b && *a < *b;
}

bool nat_equal(const std::optional<Timestamp>& a, const std::optional<Timestamp>& b) {
    return a && b && *a == *b;
}

}  // namespace zem

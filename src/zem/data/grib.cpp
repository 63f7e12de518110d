// The GRIB reader (see grib.hpp): message headers, grid axes and values
// through ecCodes, and the dataset of the messages a choice keeps; the
// bytes of the messages come from grib_messages.cpp.
#include "zem/data/grib.hpp"

#include <eccodes.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>
#include <unordered_map>

#include <fmt/format.h>

#include "zem/base/memory.hpp"
#include "zem/base/paths.hpp"
#include "zem/base/pool.hpp"
#include "zem/base/text.hpp"
#include "zem/data/grib_internal.hpp"
#include "zem/data/grid_lines.hpp"

namespace zem {

using grib_internal::Handle;
using grib_internal::MessageSpans;
using grib_internal::message_handle;
using grib_internal::where_text;

namespace {

std::optional<std::string> get_string(codes_handle* h, const char* key) {
    char buf[1024];
    size_t len = sizeof buf;
    if (!codes_is_defined(h, key) || codes_get_string(h, key, buf, &len) != 0) return std::nullopt;
    return std::string(buf, strnlen(buf, len));
}

std::optional<long> get_long(codes_handle* h, const char* key) {
    long v = 0;
    if (!codes_is_defined(h, key) || codes_get_long(h, key, &v) != 0) return std::nullopt;
    return v;
}

std::optional<double> get_double(codes_handle* h, const char* key) {
    double v = 0;
    if (!codes_is_defined(h, key) || codes_get_double(h, key, &v) != 0) return std::nullopt;
    return v;
}

// Level types that form a vertical axis: a dimension even with one level.
bool is_vertical_axis(const std::string& type) {
    static const std::set<std::string> types = {"isobaricInhPa", "isobaricInPa",    "hybrid",
                                                "hybridLayer",   "hybridHeight",    "generalVertical",
                                                "generalVerticalLayer"};
    return types.count(type) > 0;
}

struct Grid {
    std::string id;
    std::size_t ni = 0, nj = 0;
    bool j_consecutive = false;
    std::vector<double> lat, lon;
};

struct Message {
    std::string short_name;
    std::string level_type;
    double level = 0;
    Timestamp time;
    Duration step{0};
    std::int64_t number = 0;
};

struct Variable_ {
    std::string name;
    std::string level_type;
    std::vector<std::size_t> messages;
};


// Limits on what a header alone can make the reader compute. A grid of
// more points than its file has bits can only be a constant field (no
// packed values, no bitmap), so nothing in the file bounds its size; such
// a grid is read up to kMaxGridPointsNotInFile points (400 MB of float32
// values a field), larger ones are refused as damaged. The latitudes of a
// Gaussian grid take time quadratic in N (N is not bounded by a sub-area's
// rows), so N is at most kMaxGaussianN (every regular Gaussian grid in
// use is far below it; N8192 takes ecCodes a second or two).
constexpr unsigned long long kMaxGridPointsNotInFile = 100'000'000;
constexpr long kMaxGaussianN = 8192;

// Refuses a message whose header promises more than the message holds,
// before ecCodes is asked for coordinates or values (which it allocates and
// computes from the header alone): Ni x Nj must be the number of points,
// the packed values and the bitmap must fit in the message, and a Gaussian
// grid cannot have more rows than its 2N parallels nor N over
// kMaxGaussianN. Returns Ni and Nj.
std::pair<std::size_t, std::size_t> checked_grid_size(codes_handle* h, const std::string& path, std::size_t index) {
    const auto ni = get_long(h, "Ni");
    const auto nj = get_long(h, "Nj");
    if (!ni || !nj || *ni <= 0 || *nj <= 0) {
        throw ValueError(fmt::format("{}: the grid has no regular size (Ni, Nj)", where_text(path, index)));
    }
    // Both come from 32-bit fields, so their product fits.
    const auto points = static_cast<unsigned long long>(*ni) * static_cast<unsigned long long>(*nj);
    auto declared = get_long(h, "numberOfDataPoints");
    if (!declared) declared = get_long(h, "numberOfPoints");
    if (!declared || *declared < 0 || static_cast<unsigned long long>(*declared) != points) {
        throw ValueError(fmt::format("{}: the grid of {} x {} points does not match the message's {} data points",
                                     where_text(path, index), *nj, *ni,
                                     declared ? std::to_string(*declared) : std::string("unknown")));
    }
    const auto length = static_cast<unsigned long long>(std::max(0L, get_long(h, "totalLength").value_or(0)));
    const auto bits = static_cast<unsigned long long>(std::max(0L, get_long(h, "bitsPerValue").value_or(0)));
    const auto values = static_cast<unsigned long long>(std::max(0L, get_long(h, "numberOfValues").value_or(0)));
    const bool bitmap = get_long(h, "bitmapPresent").value_or(0) != 0;
    if (values > points || (bits > 0 && values * bits > length * 8) || (bitmap && points > length * 8)) {
        throw ValueError(fmt::format("{}: the grid of {} x {} points does not fit the message's {} bytes",
                                     where_text(path, index), *nj, *ni, length));
    }
    if (get_string(h, "gridType").value_or("") == "regular_gg") {
        const auto n = get_long(h, "N");
        if (!n || *n <= 0 || *nj > 2 * *n) {
            throw ValueError(fmt::format("{}: a Gaussian grid of {} rows cannot have N = {}", where_text(path, index),
                                         *nj, n ? std::to_string(*n) : std::string("unknown")));
        }
        if (*n > kMaxGaussianN) {
            throw ValueError(fmt::format("{}: Gaussian grids are read up to N = {}, this one has N = {}",
                                         where_text(path, index), kMaxGaussianN, *n));
        }
    }
    return {static_cast<std::size_t>(*ni), static_cast<std::size_t>(*nj)};
}

// The grid's axes are the points its definition describes, computed from
// the whole numbers the file codes its angles in, instead of asking ecCodes
// for the latitude and longitude of every point: that costs 16 bytes a
// point and decodes the values first, whatever the message holds. Nor are
// they built by adding a step in degrees point after point (ecCodes' own
// iterators): 44.8 - 44 x 0.2 gives 35.99999999999987 there, so one grid
// written as NetCDF and as GRIB would differ at a region's edge and at 0
// degrees.

// A GRIB angle is a whole number of a unit of `num` / `den` degrees:
// millidegrees in edition 1; in edition 2 microdegrees, or the basic angle
// of the production domain over its subdivisions where the file sets them.
struct AngleUnit {
    std::int64_t num = 1, den = 1'000'000;
};

AngleUnit angle_unit(codes_handle* h) {
    if (get_long(h, "edition").value_or(2) == 1) return {1, 1000};
    const auto set = [&](const char* key) -> std::optional<long> {
        int err = 0;
        if (codes_is_missing(h, key, &err) != 0 && err == 0) return std::nullopt;
        const auto v = get_long(h, key);
        return v && *v > 0 ? v : std::nullopt;
    };
    const auto basic = set("basicAngleOfTheInitialProductionDomain");
    const auto subdivisions = set("subdivisionsOfBasicAngle");
    if (!basic) return {};
    return {*basic, subdivisions.value_or(1'000'000)};
}

// An angle key in whole units of num degrees (the coded number times num).
__int128 coded_angle(codes_handle* h, const char* key, const AngleUnit& unit) {
    return static_cast<__int128>(get_long(h, key).value_or(0)) * unit.num;
}

// The n points from `first` in n - 1 equal steps across `span` (signed),
// both in units of 1 / den degree: first + k x span / (n - 1), each
// divided once, so that a point the file's units hold exactly is the
// double nearest to it (35 + 5 x 0.2 is 36, not 35.99999999999999).
std::vector<double> even_points(__int128 first, __int128 span, std::size_t n, __int128 den) {
    std::vector<double> out(n);
    if (n == 0) return out;
    if (n == 1 || span == 0) {
        std::fill(out.begin(), out.end(), static_cast<double>(first) / static_cast<double>(den));
        return out;
    }
    // span / (n - 1) as step / per in lowest terms: whole steps need no
    // other divisor than den.
    __int128 a = span < 0 ? -span : span, b = static_cast<__int128>(n - 1);
    while (b != 0) a = std::exchange(b, a % b);
    const __int128 step = span / a, per = static_cast<__int128>(n - 1) / a;
    const double divisor = static_cast<double>(per * den);
    for (std::size_t k = 0; k < n; ++k) {
        out[k] = static_cast<double>(first * per + static_cast<__int128>(k) * step) / divisor;
    }
    return out;
}

// The step along i or j (`key`) in whole units of 1 / den degree, where the
// file gives one (its flag `given` set, the value neither missing nor 0).
std::optional<__int128> coded_increment(codes_handle* h, const char* key, const char* given, const AngleUnit& unit) {
    if (get_long(h, given).value_or(1) == 0) return std::nullopt;
    int err = 0;
    if (codes_is_missing(h, key, &err) != 0 && err == 0) return std::nullopt;
    const auto v = get_long(h, key);
    if (!v || *v <= 0) return std::nullopt;
    return static_cast<__int128>(*v) * unit.num;
}

// The resolution an angle `v` of the file carries, in units of 1 / den
// degree: the file's unit, or the millidegree where the unit is finer and
// `v` is a whole number of millidegrees (a value written in edition 1's
// unit or rounded to it, as edition 2 files often hold their step: 2.813
// for the 2.8125 of a regular Gaussian N32 grid, 0.333 for a third of a
// degree). Where the millidegree is no whole number of units, it is taken
// as the resolution.
__int128 angle_resolution(__int128 v, const AngleUnit& unit) {
    const __int128 num = unit.num;
    if (unit.den % 1000 != 0) return std::max(num, static_cast<__int128>((unit.den + 999) / 1000));
    const __int128 millidegree = unit.den / 1000;
    return millidegree > num && v % millidegree == 0 ? millidegree : num;
}

// How far `steps` steps of `increment` miss `span` (all in units of
// 1 / den degree), when they make it as far as the file's numbers can say,
// else none: the step is the true step rounded to its resolution
// (angle_resolution: half of it at most each step) and both corners are
// roundings of theirs (`corners`: the sum of their resolutions), so a grid
// of n points agrees with its step where span / (n - 1) and the step
// differ by no more than half the step's resolution, and the corners'
// halves shared out among the steps. Per step this is the resolution and no
// more, whatever the number of points: at a millidegree both 360 / 3600 and
// 360 / 3599 (0.100028) are a step of 0.1, so which full turn a file means
// is decided by the longitudes (longitude_axis).
std::optional<__int128> steps_miss(__int128 span, __int128 increment, std::size_t steps, __int128 corners,
                                   const AngleUnit& unit) {
    if (steps == 0) return std::nullopt;
    const __int128 n = static_cast<__int128>(steps);
    const __int128 miss = span - n * increment;
    const __int128 size = miss < 0 ? -miss : miss;
    if (2 * size > n * angle_resolution(increment, unit) + corners) return std::nullopt;
    return size;
}

// Whether n - 1 steps of `increment` make `span` from the corner `first`
// to the corner `last` (steps_miss).
bool steps_make(__int128 span, __int128 increment, std::size_t n, __int128 first, __int128 last,
                const AngleUnit& unit) {
    return steps_miss(span, increment, n - 1, angle_resolution(first, unit) + angle_resolution(last, unit), unit)
        .has_value();
}

// An angle in units of 1 / den degree, in degrees for a message.
std::string degrees_text(__int128 v, const AngleUnit& unit) {
    return fmt::format("{:g}", static_cast<double>(v) / static_cast<double>(unit.den));
}

// The error of a grid whose own description contradicts itself: a damaged
// file, which no reading of it can place.
ValueError damaged_grid(const std::string& where, const std::string& what) {
    return ValueError(fmt::format("{}: the grid's description contradicts itself ({}): a damaged file", where, what));
}

// Longitudes of a regular or Gaussian grid: from the first longitude in
// equal steps to the last one, going east (or west with iScansNegatively)
// and round the globe when the last is not beyond the first. Going east
// across 0 degrees (350 to 4.8), the points start one turn back (-10 to
// 4.8), so that the axis rises through 0 as the same grid stored from -10
// does; going west they run on below 0 (4.8 to -10). The first point, the
// last, their number and the file's step must agree (steps_make); one
// column has one longitude. A last point on the first one's meridian (as
// far as the file's numbers say: 359.999999 or 0.000001 for 0) is a full
// turn where the file's step makes 360 degrees of the points: either n - 1
// steps of it (the first meridian stored twice, 3601 points of 0.1 degree
// from 0 to 360) or n steps (the last point one step short of the first,
// 3600 points of 0.1 degree from 0 to 359.9). Both agree with a step held
// in millidegrees where the points are many (3600 steps of 0.1 and 3599 of
// 0.100028): the first is read unless the second alone agrees or alone is
// made exactly by the file's step. The grid is refused otherwise (81
// points whose first and last are both 12 E, say): such a grid is damaged.
std::vector<double> longitude_axis(codes_handle* h, std::size_t ni, const std::string& where) {
    const AngleUnit unit = angle_unit(h);
    const __int128 first = coded_angle(h, "longitudeOfFirstGridPoint", unit);
    const __int128 last = coded_angle(h, "longitudeOfLastGridPoint", unit);
    const __int128 turn = static_cast<__int128>(360) * unit.den;
    const bool westward = get_long(h, "iScansNegatively").value_or(0) != 0;
    const std::string points = fmt::format("{} longitude{} from {} to {} going {}", ni, ni == 1 ? "" : "s",
                                           degrees_text(first, unit), degrees_text(last, unit),
                                           westward ? "west" : "east");
    const __int128 corners = angle_resolution(first, unit) + angle_resolution(last, unit);
    // The way from the first point to the last in the scanning direction.
    __int128 span = westward ? (first > last ? first - last : first + turn - last)
                             : (last > first ? last - first : last + turn - first);
    // The last point on the first one's meridian as far as the corners'
    // resolutions say: a last longitude of 359.999999 or 0.000001 beside a
    // first of 0 is 0 again, as a grid of 3600 points of 0.1 degree from
    // 0.000001 to 0 goes round the globe in steps of 0.1, not of 0.100028.
    // A way longer than a turn (0 to 720, a halo from -10 to 390) is read
    // as the file stores it, each meridian stored twice left to the
    // loader, which reads it once as in every other file.
    const __int128 off_meridian = span > turn ? span - turn : std::min(span, turn - span);
    const bool one_meridian = 2 * off_meridian <= corners;
    if (ni <= 1) {
        // One column is one meridian: a last longitude elsewhere
        // contradicts it.
        if (ni == 1 && !one_meridian) throw damaged_grid(where, points + ": one column has one longitude");
        return even_points(first, 0, ni, unit.den);
    }
    if (one_meridian) span = turn;
    const auto increment = coded_increment(h, "iDirectionIncrement", "iDirectionIncrementGiven", unit);
    if (span == turn) {
        const auto both_ends = increment ? steps_miss(turn, *increment, ni - 1, corners, unit) : std::nullopt;
        const auto one_short = increment ? steps_miss(turn, *increment, ni, corners, unit) : std::nullopt;
        if (!both_ends && !one_short) {
            throw damaged_grid(where, fmt::format("{}: the first and last are one meridian, and {}", points,
                                                  increment ? fmt::format("neither {} nor {} steps of {} go round "
                                                                          "the globe",
                                                                          ni - 1, ni, degrees_text(*increment, unit))
                                                            : std::string("the file gives no step")));
        }
        // The last point is the first meridian again, as a last longitude
        // of 360 is often written 0, unless only the turn one step short
        // agrees with the step, or only it is made exactly by the step.
        if (one_short && (!both_ends || (*one_short == 0 && *both_ends != 0))) {
            // n steps of 360 / n from the first point, the way the file
            // scans; going east the axis ends below 360 as it does for a
            // grid stored to its last point.
            const auto n = static_cast<__int128>(ni);
            const __int128 reach = turn * (n - 1);  // in units of 1 / (den n)
            const __int128 from = westward || first * n + reach < turn * n ? first : first - turn;
            return even_points(from * n, westward ? -reach : reach, ni, unit.den * n);
        }
    } else if (increment && !steps_make(span, *increment, ni, first, last, unit)) {
        throw damaged_grid(where, fmt::format("{} are not {} steps of {}", points, ni - 1,
                                              degrees_text(*increment, unit)));
    }
    return even_points(westward ? first : first - (span == turn || last <= first ? turn : 0), westward ? -span : span,
                       ni, unit.den);
}

// Latitudes of a regular latitude/longitude grid, from the first to the
// last one in equal steps; std::nullopt when they run against the scanning
// direction. The first, the last, their number and the file's step must
// agree: a first or last latitude beyond a pole, equal first and last
// latitudes of several rows, different ones of one row, or a step that
// does not lead from the one to the other, are a damaged grid.
std::optional<std::vector<double>> latitude_axis_ll(codes_handle* h, std::size_t nj, const std::string& where) {
    const AngleUnit unit = angle_unit(h);
    const __int128 first = coded_angle(h, "latitudeOfFirstGridPoint", unit);
    const __int128 last = coded_angle(h, "latitudeOfLastGridPoint", unit);
    const bool northward = get_long(h, "jScansPositively").value_or(0) != 0;
    // No point lies beyond a pole (data::latitude_beyond_pole, the rule of
    // every grid reader); one past it by rounding only is the pole.
    std::vector<double> axis = even_points(first, last - first, nj, unit.den);
    if (data::latitude_beyond_pole(axis)) {
        throw damaged_grid(where, fmt::format("{} latitude{} from {} to {}: a latitude beyond a pole", nj,
                                              nj == 1 ? "" : "s", degrees_text(first, unit), degrees_text(last, unit)));
    }
    data::onto_poles(std::span<double>(axis), data::grid_line_tolerance(axis));
    // One row is one parallel: a last latitude elsewhere (beyond the
    // corners' resolutions) contradicts it.
    if (nj == 1 && 2 * (last > first ? last - first : first - last) >
                       angle_resolution(first, unit) + angle_resolution(last, unit)) {
        throw damaged_grid(where, fmt::format("1 latitude from {} to {}: one row has one latitude",
                                              degrees_text(first, unit), degrees_text(last, unit)));
    }
    if (northward ? first > last : last > first) return std::nullopt;
    if (nj > 1) {
        const __int128 span = last > first ? last - first : first - last;
        const std::string points =
            fmt::format("{} latitudes from {} to {}", nj, degrees_text(first, unit), degrees_text(last, unit));
        if (span == 0) throw damaged_grid(where, points + " lie on one parallel");
        const auto increment = coded_increment(h, "jDirectionIncrement", "jDirectionIncrementGiven", unit);
        if (increment && !steps_make(span, *increment, nj, first, last, unit)) {
            throw damaged_grid(where, fmt::format("{} are not {} steps of {}", points, nj - 1,
                                                  degrees_text(*increment, unit)));
        }
    }
    return axis;
}

// Latitudes of a regular Gaussian grid: Nj of the 2N Gaussian latitudes of
// N from the one the first latitude names (within 0.001 degrees), going
// south (or north); std::nullopt when there is no such latitude or the rows
// would run past a pole. The last of them must be the last latitude the
// file names (within 0.001 degrees), or the grid is damaged.
std::optional<std::vector<double>> latitude_axis_gg(codes_handle* h, std::size_t nj, const std::string& where) {
    const long n = get_long(h, "N").value_or(0);  // checked: 0 < N <= kMaxGaussianN, Nj <= 2N
    const double lat1 = get_double(h, "latitudeOfFirstGridPointInDegrees").value_or(0);
    const bool northward = get_long(h, "jScansPositively").value_or(0) != 0;
    std::vector<double> all(static_cast<std::size_t>(2 * n));  // north to south
    if (grib_get_gaussian_latitudes(n, all.data()) != 0) return std::nullopt;
    std::size_t first = 0;
    for (std::size_t k = 1; k < all.size(); ++k) {
        if (std::fabs(all[k] - lat1) < std::fabs(all[first] - lat1)) first = k;
    }
    if (std::fabs(all[first] - lat1) >= 1e-3) return std::nullopt;
    if (northward ? first + 1 < nj : first + nj > all.size()) return std::nullopt;
    std::vector<double> out(nj);
    for (std::size_t j = 0; j < nj; ++j) out[j] = all[northward ? first - j : first + j];
    if (const auto last = get_double(h, "latitudeOfLastGridPointInDegrees");
        last && !(std::fabs(out.back() - *last) < 1e-3)) {
        throw damaged_grid(where, fmt::format("{} Gaussian latitudes of N = {} from {:g} end at {:g}, not at {:g}", nj,
                                              n, lat1, out.back(), *last));
    }
    return out;
}

// The grid of the file's first message, which every other message shares
// (same grid section). A grid larger than kMaxGridPointsNotInFile must not
// have more points than the file's messages (`file_bytes` long) have bits.
Grid read_grid(codes_handle* h, const std::string& path, std::size_t index, unsigned long long file_bytes) {
    Grid g;
    g.id = get_string(h, "md5GridSection").value_or("");
    std::tie(g.ni, g.nj) = checked_grid_size(h, path, index);
    const unsigned long long points = static_cast<unsigned long long>(g.ni) * g.nj;
    if (points > kMaxGridPointsNotInFile && points > file_bytes * 8) {
        throw ValueError(fmt::format("{}: the grid of {} x {} points is larger than the file's {} bytes of "
                                     "messages can hold (a grid of more than {} points needs at least a bit per "
                                     "point in the file; a damaged header?)",
                                     where_text(path, index), g.nj, g.ni, file_bytes, kMaxGridPointsNotInFile));
    }
    g.j_consecutive = get_long(h, "jPointsAreConsecutive").value_or(0) != 0;
    const std::string where = where_text(path, index);
    // GRIB 2's scanning-mode flags 5 to 7 put the points of odd or even
    // rows half a step east, or every point half a step north, of the
    // rows and columns the grid's corners and steps describe: no axis
    // holds such points (flag 8 alone, rows of Ni points, moves none).
    struct Offset {
        const char* key;
        int flag;
        const char* what;
    };
    static const Offset offsets[] = {{"scanningMode5", 5, "the points of odd rows half a step along i"},
                                     {"scanningMode6", 6, "the points of even rows half a step along i"},
                                     {"scanningMode7", 7, "the points half a step along j"}};
    if (get_long(h, "edition").value_or(2) == 2) {
        for (const auto& o : offsets) {
            if (get_long(h, o.key).value_or(0) != 0) {
                throw ValueError(fmt::format("{}: its scanning mode offsets {} (flag {}), off the grid's rows and "
                                             "columns: such a grid is not read",
                                             where, o.what, o.flag));
            }
        }
    }
    auto lat = get_string(h, "gridType").value_or("") == "regular_gg" ? latitude_axis_gg(h, g.nj, where)
                                                                       : latitude_axis_ll(h, g.nj, where);
    if (!lat) throw RuntimeError(fmt::format("{}: cannot compute the grid's coordinates", where));
    g.lat = std::move(*lat);
    g.lon = longitude_axis(h, g.ni, where);
    return g;
}

// The step as a duration: endStep in the finest unit ecCodes gives. A step
// beyond the range of nanosecond durations (about 292 years) is refused.
Duration read_step(codes_handle* h, const std::string& path, std::size_t index) {
    static const std::pair<const char*, std::int64_t> units[] = {
        {"s", 1'000'000'000LL}, {"m", 60'000'000'000LL}, {"h", 3'600'000'000'000LL}};
    auto scaled = [&](long end, std::int64_t ns) {
        std::int64_t out = 0;
        if (__builtin_mul_overflow(static_cast<std::int64_t>(end), ns, &out)) {
            throw ValueError(fmt::format("{}: the step {} is too long", where_text(path, index), end));
        }
        return Duration(out);
    };
    for (const auto& [unit, ns] : units) {
        size_t len = std::strlen(unit);
        if (codes_set_string(h, "stepUnits", unit, &len) != 0) continue;
        if (auto end = get_long(h, "endStep")) return scaled(*end, ns);
    }
    return scaled(get_long(h, "endStep").value_or(0), 3'600'000'000'000LL);
}

Value variable_attrs(codes_handle* h, const Grid& grid) {
    Value a = Value::object();
    const auto units = get_string(h, "units");
    const auto name = get_string(h, "name");
    const auto cf_name = get_string(h, "cfName");
    a["units"] = units.value_or("unknown");
    a["long_name"] = name.value_or("unknown");
    if (cf_name && *cf_name != "unknown" && *cf_name != "~") a["standard_name"] = *cf_name;
    if (auto v = get_long(h, "paramId")) a["GRIB_paramId"] = *v;
    for (const char* key : {"shortName", "name", "units", "cfName", "cfVarName", "typeOfLevel", "stepType", "dataType",
                            "gridType"}) {
        if (auto v = get_string(h, key)) a[std::string("GRIB_") + key] = *v;
    }
    a["GRIB_Nx"] = static_cast<std::int64_t>(grid.ni);
    a["GRIB_Ny"] = static_cast<std::int64_t>(grid.nj);
    if (auto v = get_long(h, "numberOfPoints")) a["GRIB_numberOfPoints"] = *v;
    if (auto v = get_double(h, "missingValue")) a["GRIB_missingValue"] = *v;
    return a;
}

Value dataset_attrs(codes_handle* h) {
    Value a = Value::object();
    if (auto v = get_long(h, "edition")) a["GRIB_edition"] = *v;
    if (auto v = get_string(h, "centre")) a["GRIB_centre"] = *v;
    const auto description = get_string(h, "centreDescription");
    if (description) a["GRIB_centreDescription"] = *description;
    if (auto v = get_long(h, "subCentre")) a["GRIB_subCentre"] = *v;
    a["Conventions"] = "CF-1.7";
    if (description) a["institution"] = *description;
    return a;
}

template <class T>
std::vector<T> sorted_unique(std::vector<T> v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return v;
}

template <class T>
std::size_t position_of(const std::vector<T>& sorted, const T& x) {
    return static_cast<std::size_t>(std::lower_bound(sorted.begin(), sorted.end(), x) - sorted.begin());
}

}  // namespace

Value grib_level_attrs(const std::string& level_type) {
    if (level_type == "isobaricInhPa") {
        return Value{{"long_name", "pressure"}, {"units", "hPa"}, {"positive", "down"},
                     {"standard_name", "air_pressure"}};
    }
    if (level_type == "isobaricInPa") {
        return Value{{"long_name", "pressure"}, {"units", "Pa"}, {"positive", "down"},
                     {"standard_name", "air_pressure"}};
    }
    // GRIB numbers hybrid levels from the top of the atmosphere.
    if (level_type == "hybrid" || level_type == "hybridLayer") {
        return Value{{"long_name", "hybrid level"}, {"units", "1"}, {"positive", "down"},
                     {"standard_name", "atmosphere_hybrid_sigma_pressure_coordinate"}};
    }
    // Heights above the ground count upwards from the surface.
    if (level_type == "heightAboveGround") {
        return Value{{"long_name", "height above ground"}, {"units", "m"}, {"positive", "up"},
                     {"standard_name", "height"}};
    }
    return Value{{"long_name", level_type}};
}

std::string eccodes_version() {
    Handle probe(codes_grib_handle_new_from_samples(nullptr, "GRIB2"));
    if (!probe) {
        const char* defs = codes_definition_path(nullptr);
        const char* samples = codes_samples_path(nullptr);
        throw RuntimeError(fmt::format(
            "ecCodes cannot be used: its GRIB2 sample could not be loaded (definitions: {}, samples: {}; see "
            "ECCODES_DEFINITION_PATH and ECCODES_SAMPLES_PATH)",
            defs ? defs : "unknown", samples ? samples : "unknown"));
    }
    const long v = codes_get_api_version();
    return fmt::format("{}.{}.{}", v / 10000, (v / 100) % 100, v % 100);
}

namespace {

// What one message holds besides its values, and whether it could be read.
struct MessageInfo {
    Message header;
    bool other_grid = false;
    std::exception_ptr error;
};

// The names ecCodes gives a message's parameter and level type, looked up
// in its tables (about a millisecond per message for the parameter), kept
// per thread for messages whose identification is the same: edition 2
// messages with the same discipline, the same local section and product
// definition, and the same identification section apart from the
// reference time. Those are all the tables go by.
class NameCache {
public:
    std::pair<std::string, std::string> names(codes_handle* h, const unsigned char* bytes, std::size_t size) {
        std::string key = identification(h, bytes, size);
        if (key.empty()) return look_up(h);
        auto it = cache_.find(key);
        if (it == cache_.end()) it = cache_.emplace(std::move(key), look_up(h)).first;
        return it->second;
    }

private:
    std::unordered_map<std::string, std::pair<std::string, std::string>> cache_;

    static std::pair<std::string, std::string> look_up(codes_handle* h) {
        return {get_string(h, "shortName").value_or("unknown"), get_string(h, "typeOfLevel").value_or("unknown")};
    }

    // Empty when the message is not one whose sections can be compared.
    static std::string identification(codes_handle* h, const unsigned char* bytes, std::size_t size) {
        if (size < 16 || bytes[7] != 2) return {};
        std::string key(reinterpret_cast<const char*>(bytes) + 6, 1);  // discipline
        for (const char* section : {"1", "2", "4"}) {
            const auto offset = get_long(h, fmt::format("offsetSection{}", section).c_str());
            const auto length = get_long(h, fmt::format("section{}Length", section).c_str());
            if (!offset || !length) {
                if (std::string_view(section) == "2") continue;  // a message without a local section
                return {};
            }
            if (*offset < 0 || *length < 0 || static_cast<std::size_t>(*offset) + static_cast<std::size_t>(*length) > size) {
                return {};
            }
            std::string part(reinterpret_cast<const char*>(bytes) + *offset, static_cast<std::size_t>(*length));
            // Octets 13 to 19 of the identification section: the reference time.
            if (std::string_view(section) == "1") {
                if (part.size() < 19) return {};
                std::fill(part.begin() + 12, part.begin() + 19, '\0');
            }
            key += section;
            key += std::to_string(part.size());
            key += ':';
            key += part;
        }
        return key;
    }
};

// Whether message `index`, whose grid section is not `grid`'s, describes
// `grid` all the same (in the other edition, or with flags that move no
// point): as many points, in the same order, each on its grid line
// (data::same_grid_lines).
bool same_points(codes_handle* h, const Grid& grid, const std::string& path, std::size_t index) {
    // Its size is the first message's, which the file holds.
    const Grid other = read_grid(h, path, index, std::numeric_limits<unsigned long long>::max() / 8);
    return other.ni == grid.ni && other.nj == grid.nj && other.j_consecutive == grid.j_consecutive &&
           data::same_grid_lines(other.lat, grid.lat) && data::same_grid_lines(other.lon, grid.lon);
}

// Reads message `index`'s header into `info`: its labels, with the checks
// that its grid and size agree with `grid`. A message on another grid than
// `grid` is only marked.
void read_header(codes_handle* h, std::pair<const unsigned char*, std::size_t> bytes, const Grid& grid,
                 const std::string& path, std::size_t index, NameCache& names, MessageInfo& info) {
    const std::string grid_type = get_string(h, "gridType").value_or("unknown");
    if (grid_type != "regular_ll" && grid_type != "regular_gg") {
        throw ValueError(fmt::format("{}: grid type {} is not supported (only regular_ll and regular_gg)",
                                     where_text(path, index), py_repr(grid_type)));
    }
    if (get_string(h, "md5GridSection").value_or("") != grid.id && !same_points(h, grid, path, index)) {
        info.other_grid = true;
        return;
    }
    Message& m = info.header;
    std::tie(m.short_name, m.level_type) = names.names(h, bytes.first, bytes.second);
    m.level = get_double(h, "level").value_or(0);
    m.number = get_long(h, "number").value_or(0);
    const long date = get_long(h, "dataDate").value_or(0);
    const long hhmm = get_long(h, "dataTime").value_or(0);
    const auto t = make_timestamp(static_cast<int>(date / 10000), static_cast<int>(date / 100 % 100),
                                  static_cast<int>(date % 100), static_cast<int>(hhmm / 100),
                                  static_cast<int>(hhmm % 100));
    if (!t) {
        throw ValueError(fmt::format("{}: dataDate {} and dataTime {} are not a valid time", where_text(path, index),
                                     date, hhmm));
    }
    m.time = *t;
    m.step = read_step(h, path, index);

    checked_grid_size(h, path, index);
    size_t n = 0;
    codes_get_size(h, "values", &n);
    if (n != grid.ni * grid.nj) {
        throw ValueError(fmt::format("{}: {} values for a grid of {} x {} points", where_text(path, index), n, grid.nj,
                                     grid.ni));
    }
}

// Decodes the values of message `index` (its header read by read_header)
// into `out` (the grid's points, latitude rows in order): float32, missing
// points NaN. `raw` is the caller's scratch space. A message whose
// adjacent rows scan in opposite directions (GRIB 2's scanning-mode flag
// alternativeRowScanning; the message's own flag, which may differ from
// the first message's on one grid) stores every second line of
// consecutive points, from the second on, the other way round: its points
// are put back in the order of the grid's axes before they are placed.
void decode_values(codes_handle* h, const Grid& grid, const std::string& path, std::size_t index,
                   std::vector<double>& raw, float* out) {
    size_t n = grid.ni * grid.nj;
    const bool bitmap = get_long(h, "bitmapPresent").value_or(0) != 0;
    // A constant field (no packed values, no bitmap; IEEE packing has no
    // bits per value) is one value everywhere: taken once instead of
    // letting ecCodes expand it into a double per point.
    if (!bitmap && get_long(h, "bitsPerValue").value_or(-1) == 0 &&
        get_string(h, "packingType").value_or("") != "grid_ieee") {
        double x = 0;
        if (codes_get_double_element(h, "values", 0, &x) == 0) {
            std::fill(out, out + n, static_cast<float>(x));
            return;
        }
    }
    raw.resize(n);
    if (int e = codes_get_double_array(h, "values", raw.data(), &n); e != 0) {
        throw RuntimeError(fmt::format("{}: cannot decode the values: {}", where_text(path, index),
                                       codes_get_error_message(e)));
    }
    if (get_long(h, "alternativeRowScanning").value_or(0) != 0) {
        // Lines of consecutive points: rows, or columns where j points
        // are consecutive.
        const std::size_t line = grid.j_consecutive ? grid.nj : grid.ni;
        const std::size_t lines = grid.j_consecutive ? grid.ni : grid.nj;
        for (std::size_t l = 1; l < lines; l += 2) {
            const auto from = raw.begin() + static_cast<std::ptrdiff_t>(l * line);
            std::reverse(from, from + static_cast<std::ptrdiff_t>(line));
        }
    }
    const double missing = get_double(h, "missingValue").value_or(9999);
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    if (!grid.j_consecutive) {
        if (bitmap) {
            for (std::size_t k = 0; k < n; ++k) out[k] = raw[k] == missing ? nan : static_cast<float>(raw[k]);
        } else {
            for (std::size_t k = 0; k < n; ++k) out[k] = static_cast<float>(raw[k]);
        }
        return;
    }
    for (std::size_t j = 0; j < grid.nj; ++j) {
        for (std::size_t i = 0; i < grid.ni; ++i) {
            const double x = raw[i * grid.nj + j];
            out[j * grid.ni + i] = bitmap && x == missing ? nan : static_cast<float>(x);
        }
    }
}

// Threads for decoding `count` messages: a few dozen messages each at
// least, no more than the machine's cores and 4 (ecCodes serialises part
// of its work behind locks of its own).
std::size_t decoding_threads(std::size_t count) {
    return std::max<std::size_t>(1, std::min<std::size_t>(pool::machine_threads(4), count / 32));
}

// One reading thread's scratch space and its cache of names.
struct Decoder {
    std::vector<double> raw;
    std::vector<unsigned char> message;  // the message a handle reads, reused
    NameCache names;
};

// Runs job(decoder, k) for every k below `count`, each on a handle of its
// own. The first job runs here before the other threads start: the keys it
// reads find their definition files (the tables the other messages of the
// file read too) on this thread alone. Two threads that look up a file for
// the first time at once both add it to ecCodes' cache of definition paths,
// one replacing the other, whose block leak checkers then report. `job`
// catches its own failures.
template <class Job>
void on_threads(std::size_t count, const Job& job) {
    if (count == 0) return;
    Decoder own;
    job(own, 0);
    std::atomic<std::size_t> next{1};
    auto work = [&](Decoder& d) {
        for (std::size_t k; (k = next.fetch_add(1)) < count;) job(d, k);
    };
    const std::size_t threads = decoding_threads(count);
    std::vector<std::thread> helpers;
    helpers.reserve(threads);
    for (std::size_t t = 1; t < threads; ++t) {
        try {
            helpers.emplace_back([&] {
                Decoder d;
                work(d);
            });
        } catch (const std::system_error&) {
            break;  // no more threads to be had: the messages left are shared by fewer
        }
    }
    work(own);
    for (auto& t : helpers) t.join();
}

// A position in `sorted` for each label of `all`, or kNone.
constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

}  // namespace

std::function<void(const std::string&)> detail::grib_after_framing;

struct GribFile::State {
    std::string path;
    MessageSpans spans;
    Grid grid;
    Value ds_attrs;
    std::vector<Message> messages;  // every message, in file order
    std::vector<Variable_> variables;
    std::vector<std::int64_t> numbers;
    std::vector<Timestamp> times;
    std::vector<Duration> steps;
    std::map<std::string, std::vector<double>> levels;
    mutable std::atomic<std::size_t> decoded{0};

    bool level_is_dim(const std::string& type) const {
        const auto it = levels.find(type);
        return is_vertical_axis(type) || (it != levels.end() && it->second.size() > 1);
    }
};

GribFile::GribFile(const std::string& path) : state_(std::make_unique<State>()) {
    State& s = *state_;
    s.path = path;
    if (!regular_input_file(path)) {
        throw FileNotFoundError(fmt::format("No such file or directory: {}", py_repr(path)));
    }
    MessageSpans& files_messages = s.spans;
    if (!files_messages.frame(path)) {
        if (files_messages.bad_indicator_at) {
            throw RuntimeError(fmt::format("{}: damaged GRIB file: the message at byte {} declares a length "
                                           "shorter than its indicator section or longer than the file",
                                           path, *files_messages.bad_indicator_at));
        }
        if (files_messages.cut_indicator_at) {
            throw RuntimeError(fmt::format("{}: damaged GRIB file: the message at byte {} is cut by the end of the "
                                           "file, inside its indicator section",
                                           path, *files_messages.cut_indicator_at));
        }
        if (files_messages.bad_long_edition1_at) {
            throw RuntimeError(fmt::format("{}: damaged GRIB file: the message at byte {} (edition 1, over 8 MB) is "
                                           "cut by the end of the file before its data section, or a section "
                                           "before it declares a length it cannot have",
                                           path, *files_messages.bad_long_edition1_at));
        }
        files_messages.read_through_eccodes(path);
    } else if (detail::grib_after_framing) {
        detail::grib_after_framing(path);
    }
    const std::size_t count = files_messages.count();
    if (count == 0) throw RuntimeError(fmt::format("{}: no GRIB messages in the file", path));
    unsigned long long file_bytes = 0;
    for (std::size_t i = 0; i < count; ++i) file_bytes += files_messages.size(i);

    // The first message gives the grid (and checks that ecCodes works)
    // before the others are read side by side.
    Handle first = message_handle(files_messages, 0, path);
    {
        const std::string grid_type = get_string(first.get(), "gridType").value_or("unknown");
        if (grid_type != "regular_ll" && grid_type != "regular_gg") {
            throw ValueError(fmt::format("{}: grid type {} is not supported (only regular_ll and regular_gg)",
                                         where_text(path, 0), py_repr(grid_type)));
        }
        s.grid = read_grid(first.get(), path, 0, file_bytes);
        s.ds_attrs = dataset_attrs(first.get());
    }
    const Grid& grid = s.grid;

    // Every message's header, no values.
    std::vector<MessageInfo> infos(count);
    on_threads(count, [&](Decoder& d, std::size_t i) {
        try {
            const auto bytes = files_messages.copy(i, d.message);
            // on this thread's own copy (ecCodes may write into the message it reads)
            Handle h(codes_handle_new_from_message(nullptr, bytes.first, bytes.second));
            if (!h) throw RuntimeError(fmt::format("{}: cannot read the message", where_text(path, i)));
            read_header(h.get(), bytes, grid, path, i, d.names, infos[i]);
        } catch (...) {
            infos[i].error = std::current_exception();
        }
    });

    // The checks between messages, in file order: the first failing
    // message is reported.
    s.messages.reserve(count);
    std::map<std::string, std::size_t> variable_index;
    for (std::size_t index = 0; index < count; ++index) {
        MessageInfo& info = infos[index];
        if (info.error) std::rethrow_exception(info.error);
        if (info.other_grid) {
            throw ValueError(fmt::format("{}: the message lies on another grid than the first one; all variables "
                                         "must share one grid",
                                         where_text(path, index)));
        }
        Message& m = info.header;
        auto vit = variable_index.find(m.short_name);
        if (vit == variable_index.end()) {
            Variable_ v;
            v.name = m.short_name;
            v.level_type = m.level_type;
            vit = variable_index.emplace(m.short_name, s.variables.size()).first;
            s.variables.push_back(std::move(v));
        } else if (s.variables[vit->second].level_type != m.level_type) {
            throw ValueError(fmt::format("{}: variable {} comes on two level types ({} and {})",
                                         where_text(path, index), py_repr(m.short_name),
                                         py_repr(s.variables[vit->second].level_type), py_repr(m.level_type)));
        }
        s.variables[vit->second].messages.push_back(s.messages.size());
        s.messages.push_back(std::move(m));
    }

    // Labels of every axis over all variables.
    for (const auto& m : s.messages) {
        s.numbers.push_back(m.number);
        s.times.push_back(m.time);
        s.steps.push_back(m.step);
        s.levels[m.level_type].push_back(m.level);
    }
    s.numbers = sorted_unique(s.numbers);
    s.times = sorted_unique(s.times);
    s.steps = sorted_unique(s.steps);
    for (auto& [type, values] : s.levels) values = sorted_unique(values);
}

GribFile::~GribFile() = default;
GribFile::GribFile(GribFile&&) noexcept = default;
GribFile& GribFile::operator=(GribFile&&) noexcept = default;

std::vector<std::string> GribFile::variables() const {
    std::vector<std::string> out;
    for (const auto& v : state_->variables) out.push_back(v.name);
    return out;
}

const std::string& GribFile::level_type(const std::string& variable) const {
    for (const auto& v : state_->variables) {
        if (v.name == variable) return v.level_type;
    }
    throw KeyError(fmt::format("{}: no variable {}", state_->path, py_repr(variable)));
}

const std::vector<Timestamp>& GribFile::times() const { return state_->times; }
const std::vector<Duration>& GribFile::steps() const { return state_->steps; }

std::vector<double> GribFile::levels(const std::string& level_type) const {
    const auto it = state_->levels.find(level_type);
    return it == state_->levels.end() ? std::vector<double>{} : it->second;
}

bool GribFile::level_is_dimension(const std::string& level_type) const { return state_->level_is_dim(level_type); }

std::size_t GribFile::decoded_messages() const { return state_->decoded.load(); }

Dataset GribFile::read(const GribChoice& choice, GribRepeats* repeats) const {
    const State& s = *state_;
    const std::string& path = s.path;
    const Grid& grid = s.grid;
    const std::size_t points = grid.ni * grid.nj;

    // The base times and steps of the chosen pairs, and for every label of
    // the file its position among those kept (kNone: left out).
    const std::size_t n_times = s.times.size(), n_steps = s.steps.size();
    std::vector<std::uint8_t> chosen(n_times * n_steps, 1);
    if (choice.fields) {
        for (std::size_t i = 0; i < n_times; ++i) {
            for (std::size_t j = 0; j < n_steps; ++j) chosen[i * n_steps + j] = choice.fields(s.times[i], s.steps[j]);
        }
    }
    std::vector<std::size_t> time_at(n_times, kNone), step_at(n_steps, kNone);
    std::vector<Timestamp> times;
    std::vector<Duration> steps;
    for (std::size_t i = 0; i < n_times; ++i) {
        for (std::size_t j = 0; j < n_steps; ++j) {
            if (chosen[i * n_steps + j]) time_at[i] = step_at[j] = 0;
        }
    }
    for (std::size_t i = 0; i < n_times; ++i) {
        if (time_at[i] == kNone) continue;
        time_at[i] = times.size();
        times.push_back(s.times[i]);
    }
    for (std::size_t j = 0; j < n_steps; ++j) {
        if (step_at[j] == kNone) continue;
        step_at[j] = steps.size();
        steps.push_back(s.steps[j]);
    }
    // Each level type's values kept, and the position of each of its
    // values among them.
    std::map<std::string, std::vector<double>> levels;
    std::map<std::string, std::vector<std::size_t>> level_at;
    for (const auto& [type, values] : s.levels) {
        std::vector<std::size_t> keep;
        const auto it = choice.levels.find(type);
        if (it != choice.levels.end() && s.level_is_dim(type)) {
            keep = sorted_unique(it->second);
            if (!keep.empty() && keep.back() >= values.size()) {
                throw ValueError(fmt::format("{}: level position {} chosen of the {} levels of {}", path,
                                             keep.back(), values.size(), py_repr(type)));
            }
        } else {
            keep.resize(values.size());
            for (std::size_t k = 0; k < keep.size(); ++k) keep[k] = k;
        }
        auto& at = level_at[type];
        at.assign(values.size(), kNone);
        auto& kept = levels[type];
        for (std::size_t k : keep) {
            at[k] = kept.size();
            kept.push_back(values[k]);
        }
    }
    const bool number_dim = s.numbers.size() > 1;

    Dataset ds;
    ds.attrs = s.ds_attrs;
    ds.encoding["source"] = path;
    const Value number_attrs{
        {"long_name", "ensemble member numerical id"}, {"units", "1"}, {"standard_name", "realization"}};
    if (number_dim) {
        ds.set_coord("number", Variable("number", s.numbers, number_attrs));
    } else {
        ds.set_coord("number", Variable::scalar(s.numbers.front(), number_attrs));
    }
    ds.set_coord("time", Variable("time", times, Value{{"long_name", "initial time of forecast"},
                                                       {"standard_name", "forecast_reference_time"}}));
    ds.set_coord("step", Variable("step", steps, Value{{"long_name", "time since forecast_reference_time"},
                                                       {"standard_name", "forecast_period"}}));
    for (const auto& [type, values] : levels) {
        const Value attrs = grib_level_attrs(type);
        if (s.level_is_dim(type)) {
            ds.set_coord(type, Variable(type, values, attrs));
        } else {
            ds.set_coord(type, Variable::scalar(values.front(), attrs));
        }
    }
    ds.set_coord("latitude", Variable("latitude", grid.lat, Value{{"units", "degrees_north"},
                                                                  {"standard_name", "latitude"},
                                                                  {"long_name", "latitude"}}));
    ds.set_coord("longitude", Variable("longitude", grid.lon, Value{{"units", "degrees_east"},
                                                                    {"standard_name", "longitude"},
                                                                    {"long_name", "longitude"}}));
    std::vector<OptTime> valid;
    for (const auto& t : times) {
        for (const auto& st : steps) valid.emplace_back(t + st);
    }
    ds.set_coord("valid_time", Variable({"time", "step"}, {times.size(), steps.size()}, std::move(valid),
                                        Value{{"standard_name", "time"}, {"long_name", "time"}}));

    // Each variable's hypercube, and the messages decoded into it: the
    // first message of each of its fields that the choice keeps.
    struct Job {
        std::size_t message;
        float* out;
    };
    std::vector<Job> jobs, again;
    std::vector<Array<float>> cubes(s.variables.size());
    // Per field of each variable: the message read into it (kNone: none).
    std::vector<std::vector<std::size_t>> filled(s.variables.size());
    GribRepeats found;
    for (std::size_t vi = 0; vi < s.variables.size(); ++vi) {
        const Variable_& v = s.variables[vi];
        const auto& lv_at = level_at.at(v.level_type);
        const std::size_t n_levels = levels.at(v.level_type).size();
        const bool lev_dim = s.level_is_dim(v.level_type);
        const std::size_t fields =
            s.numbers.size() * times.size() * steps.size() * (lev_dim ? n_levels : 1);
        cubes[vi] = Array<float>(fields * points);
        filled[vi].assign(fields, kNone);
        for (const std::size_t k : v.messages) {
            const Message& m = s.messages[k];
            const std::size_t ti = position_of(s.times, m.time), sj = position_of(s.steps, m.step);
            if (!chosen[ti * n_steps + sj]) continue;
            const std::size_t li = lv_at[position_of(s.levels.at(v.level_type), m.level)];
            if (li == kNone) continue;
            std::size_t f = number_dim ? position_of(s.numbers, m.number) : 0;
            f = f * times.size() + time_at[ti];
            f = f * steps.size() + step_at[sj];
            if (lev_dim) f = f * n_levels + li;
            if (filled[vi][f] != kNone) {  // a repeated message: it gives the cells the first leaves missing
                again.push_back({k, cubes[vi].data() + f * points});
                if (found.count++ == 0) {
                    found.first = k;
                    found.repeats = filled[vi][f];
                    found.variable = v.name;
                    found.time = m.time;
                    found.step = m.step;
                    found.level_type = v.level_type;
                    found.level = m.level;
                }
                continue;
            }
            filled[vi][f] = k;
            jobs.push_back({k, cubes[vi].data() + f * points});
        }
    }
    // The variables' attributes are looked up (on a handle of each one's
    // first message) while the pages of their values are mapped on another
    // thread: the first look-up loads several of ecCodes' largest tables
    // (names, units, CF names) and takes about as long as mapping a month
    // of fresh values. (Decoding beside it would be slower: the decoding
    // threads would wait on ecCodes' locks.)
    std::vector<Value> attrs(s.variables.size());
    pool::run_side_by_side(2, [&](std::size_t part) {
        if (part == 1) {
            for (auto& cube : cubes) memory::prefault_pages(cube.data(), cube.size() * sizeof(float));
            return;
        }
        for (std::size_t vi = 0; vi < s.variables.size(); ++vi) {
            Handle h = message_handle(s.spans, s.variables[vi].messages.front(), path);
            attrs[vi] = variable_attrs(h.get(), grid);
            if (auto su = get_long(h.get(), "stepUnits")) attrs[vi]["GRIB_stepUnits"] = *su;
        }
    });
    std::sort(jobs.begin(), jobs.end(), [](const Job& a, const Job& b) { return a.message < b.message; });
    std::vector<std::exception_ptr> errors(jobs.size());
    on_threads(jobs.size(), [&](Decoder& d, std::size_t k) {
        const std::size_t i = jobs[k].message;
        try {
            const auto bytes = s.spans.copy(i, d.message);
            // on this thread's own copy (ecCodes may write into the message it decodes)
            Handle h(codes_handle_new_from_message(nullptr, bytes.first, bytes.second));
            if (!h) throw RuntimeError(fmt::format("{}: cannot read the message", where_text(path, i)));
            decode_values(h.get(), grid, path, i, d.raw, jobs[k].out);
        } catch (...) {
            errors[k] = std::current_exception();
        }
    });
    s.decoded += jobs.size();
    if (repeats) *repeats = found;
    for (const auto& e : errors) {
        if (e) std::rethrow_exception(e);  // the first failing message in file order
    }
    // A field given again: each cell keeps the first message's value, and
    // a cell it leaves missing takes the first later message's that has one
    // (the later messages decoded only for a field with a missing cell).
    if (!again.empty()) {
        Decoder d;
        Array<float> values(points);
        for (const Job& j : again) {
            if (std::none_of(j.out, j.out + points, [](float x) { return std::isnan(x); })) continue;
            const auto bytes = s.spans.copy(j.message, d.message);
            Handle h(codes_handle_new_from_message(nullptr, bytes.first, bytes.second));
            if (!h) throw RuntimeError(fmt::format("{}: cannot read the message", where_text(path, j.message)));
            decode_values(h.get(), grid, path, j.message, d.raw, values.data());
            ++s.decoded;
            for (std::size_t p = 0; p < points; ++p) {
                if (std::isnan(j.out[p])) j.out[p] = values[p];
            }
        }
    }

    for (std::size_t vi = 0; vi < s.variables.size(); ++vi) {
        const Variable_& v = s.variables[vi];
        std::vector<std::string> dims;
        std::vector<std::size_t> shape;
        if (number_dim) {
            dims.push_back("number");
            shape.push_back(s.numbers.size());
        }
        dims.insert(dims.end(), {"time", "step"});
        shape.insert(shape.end(), {times.size(), steps.size()});
        if (s.level_is_dim(v.level_type)) {
            dims.push_back(v.level_type);
            shape.push_back(levels.at(v.level_type).size());
        }
        dims.insert(dims.end(), {"latitude", "longitude"});
        shape.insert(shape.end(), {grid.nj, grid.ni});
        // Fields no message gives (or none that was chosen) are NaN.
        Array<float>& cube = cubes[vi];
        for (std::size_t f = 0; f < filled[vi].size(); ++f) {
            if (filled[vi][f] != kNone) continue;
            std::fill_n(cube.begin() + static_cast<std::ptrdiff_t>(f * points), points,
                        std::numeric_limits<float>::quiet_NaN());
        }
        ds.set_data_var(v.name, Variable(std::move(dims), std::move(shape), std::move(cube), std::move(attrs[vi])));
    }
    return ds;
}

Dataset open_grib(const std::string& path) { return GribFile(path).read(); }

}  // namespace zem

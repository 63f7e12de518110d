// The sample evaluation archive: synthetic ozone observations of one station
// network (NetCDF and CSV daily files, a GHOST month), two experiments of
// gridded model output (monthly NetCDF, one GRIB month), a station file and
// the run configuration that ties them together.
#include "zem/evaluation/sample_archive.hpp"

#include <eccodes.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <numbers>
#include <ostream>
#include <random>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "zem/base/atomic_file.hpp"
#include "zem/base/config.hpp"
#include "zem/base/errors.hpp"
#include "zem/base/program.hpp"
#include "zem/data/dataset.hpp"
#include "zem/data/netcdf/netcdf.hpp"
#include "zem/support/style.hpp"

namespace zem::sample_archive {

namespace fs = std::filesystem;

namespace {

constexpr double kHour = 3600.0;
constexpr int kMaxLevels = 6;  // pressure levels the model fields can have

// Molar masses (g/mol) of ozone and dry air; ppb <-> kg/kg and ug/m3 at the
// reference conditions the unit conversions use.
constexpr double kMolarO3 = 47.9982;
// A mole fraction times the ratio of molar masses gives a mass mixing ratio. With dry air near 29
// g/mol, 40 ppb of ozone comes to about 6.6e-8 kg/kg.
constexpr double kPpbToKgKg = 1e-9 * kMolarO3 / style::MOLAR_MASS_DRY_AIR;
// By the ideal gas law P / (R T) is mol of air per m3, and times the molar mass it gives g/m3. The
// 1e-3 joins 1e-9 for ppb with 1e6 for g to ug.
const double kPpbToUgM3 =
    kMolarO3 * style::STANDARD_PRESSURE_PA / (style::GAS_CONSTANT * style::STANDARD_TEMPERATURE_K) * 1e-3;

// The model grid covers the EU region with a margin.
constexpr double kLatMin = 34.0, kLatMax = 72.0, kLonMin = -26.0, kLonMax = 46.0;

// A station's position in the vector is also its row in the ppb table, so the two must keep the
// same order.
struct Station {
    std::string id;
    std::string name;
    double lat = 0, lon = 0, alt = 0;
};

// Deterministic draws: the raw engine output is fixed by the standard, the
// conversion to numbers here too (the library's distributions are not).
class Draws {
public:
    explicit Draws(std::uint64_t seed) : eng_(seed) {}
    // Dropping 11 of the 64 bits leaves 53, which a double holds exactly. Scaling by 2^-53 then
    // gives values from 0 up to but not including 1.
    double uniform() { return static_cast<double>(eng_() >> 11) * 0x1.0p-53; }
    double uniform(double a, double b) { return a + (b - a) * uniform(); }
    // Uses the cosine half of the transform and drops the sine half, so a call normally takes two
    // raw draws. Keeping the second value would shift all later draws and change the archive for a
    // given seed.
    double normal() {  // Box-Muller
        // uniform() can return exactly 0, whose logarithm is minus infinity, so such a draw is
        // repeated.
        double u1 = uniform();
        while (u1 <= 0.0) u1 = uniform();
        // Drawn in a statement of its own, because the order of two calls inside one expression is
        // not fixed by the language.
        const double u2 = uniform();
        return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * std::numbers::pi * u2);
    }

private:
    std::mt19937_64 eng_;
};

// Day-to-day "weather": a smooth seeded series of anomalies (one knot per
// day, interpolated), shared by the observations and the models. Set once
// per archive before anything is written.
std::vector<double>& weather_knots() {
    // The one shared state of the generator: make_weather fills it and weather reads it, so a
    // later archive in the same process replaces the series of the earlier one.
    static std::vector<double> knots;
    return knots;
}

void make_weather(int days, std::uint64_t seed) {
    // The changed seed gives the weather a stream of its own. With the plain seed it would repeat
    // the very numbers that place the stations.
    Draws draws(seed ^ 0x5eedULL);
    auto& knots = weather_knots();
    // The 40 spare knots leave room for the shift in truth_ppb, which reads up to about 6 days
    // ahead at the western edge of the model grid. assign also clears the series of an earlier
    // archive.
    knots.assign(static_cast<std::size_t>(days + 40), 0.0);
    double a = 0.0;
    for (auto& k : knots) {
        // Each day keeps three quarters of the anomaly of the day before and adds a fresh unit
        // normal. The spread settles near 1 / sqrt(1 - 0.75^2), about 1.5, before truth_ppb scales
        // it.
        a = 0.75 * a + draws.normal();
        k = a;
    }
}

// Linear interpolation between two daily knots: day 2.25 gives 0.75 of knot 2 plus 0.25 of knot 3.
// Without a series the anomaly is zero.
double weather(double day) {
    const auto& knots = weather_knots();
    if (knots.empty()) return 0.0;
    // The upper limit is size - 2 so that knots[i + 1] stays in range. For 60 days there are 100
    // knots, x stops at 98 and the last pair read is 98 and 99. Days before the start take the
    // first knot.
    const double x = std::clamp(day, 0.0, static_cast<double>(knots.size() - 2));
    const auto i = static_cast<std::size_t>(x);
    const double f = x - static_cast<double>(i);
    return (1.0 - f) * knots[i] + f * knots[i + 1];
}

// Surface ozone "truth" in ppb at a place and time (hours since the start):
// a latitude and longitude gradient, a diurnal cycle by local solar time,
// two travelling synoptic waves and the weather anomalies, which reach the
// east of the domain a few days after the west.
double truth_ppb(double lat, double lon, double hours) {
    const double pi = std::numbers::pi;
    const double day = hours / 24.0;
    // 360 degrees of longitude make one day, so 15 degrees east is one hour later. The added 10
    // whole days leave the fraction alone but keep the argument positive, since fmod returns a
    // negative result for a negative input, as at hour -6 in the west.
    const double day_frac = std::fmod(day + lon / 360.0 + 10.0, 1.0);
    // The sine peaks where day_frac is 0.625, which is 15:00 local solar time when the period
    // starts at midnight UTC, and is lowest at 0.125, or 03:00.
    const double diurnal = 8.0 * std::sin(2.0 * pi * (day_frac - 0.375));
    // The first wave moves east by 25 degrees in 4.3 days and fades to nothing at 35 and 65
    // degrees north, with the opposite sign beyond. The second moves south by 9 degrees in 7.7
    // days.
    const double synoptic = 4.0 * std::sin(2.0 * pi * (lon / 25.0 - day / 4.3)) * std::cos(pi * (lat - 50.0) / 30.0) +
                            2.5 * std::sin(2.0 * pi * (lat / 9.0 + day / 7.7));
    // The series is read at day + 5 for longitude -10 and at day + 3 for longitude 20, so the same
    // knot arrives there two days later. The constant 5 keeps the position positive on the model
    // grid: at longitude 46 it is still about day + 1.3.
    const double anomaly = 2.5 * weather(day - (lon + 10.0) / 15.0 + 5.0);
    const double gradient = 0.25 * (lat - 50.0) + 0.08 * (lon - 10.0);
    // 32 ppb is the level at 50 north, 10 east before waves and weather. The floor of 2 ppb keeps
    // the concentration positive when all terms pull down together.
    return std::max(2.0, 32.0 + gradient + diurnal + synoptic + anomaly);
}

// Levels count from 0 at the surface upwards, so the factor runs from 1.0 to 2.75 at level 5.
// Grid::plevs is stored the other way round, and callers must turn the index.
double level_factor(int level) { return 1.0 + 0.35 * level; }  // ozone grows with height

struct Experiment {
    std::string name;
    // Multiplies the truth and also shifts the phase of the regional pattern in model_ppb, so
    // changing it moves the pattern as well.
    double scale;
    double offset;   // ppb
    double smooth;   // share of the diurnal cycle damped
    double pattern;  // amplitude (ppb) of a regional bias pattern
};

const std::vector<Experiment>& experiments() {
    // Before pattern and height, a truth of 32 ppb becomes 1.08 * 32 + 3 = 37.56 in exp1 and 0.9 *
    // 32 - 2 = 26.8 in exp2, one bias high and one low. The names are repeated in
    // run_configuration and in the GRIB choice of write_sample_archive and must change with them.
    static const std::vector<Experiment> list = {{"exp1", 1.08, 3.0, 0.0, 1.0}, {"exp2", 0.9, -2.0, 0.4, 3.0}};
    return list;
}

// Derives the model value from the same truth as the observations, without random draws. The
// experiments therefore differ from the stations by a known bias plus the noise on the
// observations.
double model_ppb(const Experiment& e, double lat, double lon, double hours, int level) {
    const double t = truth_ppb(lat, lon, hours);
    // Six hours either side of a time the diurnal sine has opposite signs, so the mean cancels it
    // and keeps the slower terms nearly whole. With smooth at 0.4 the amplitude falls from 8 to
    // 4.8 ppb, before scaling. The first hours ask for negative times, which truth_ppb and weather
    // accept.
    const double daily = 0.5 * (truth_ppb(lat, lon, hours - 6.0) + truth_ppb(lat, lon, hours + 6.0));
    const double v = (1.0 - e.smooth) * t + e.smooth * daily;
    // Depends on place alone, so it stays the same through the whole period and does not average
    // out in time.
    const double regional = e.pattern * std::sin(lon / 12.0 + e.scale) * std::cos((lat - 35.0) / 9.0);
    // The height factor multiplies scale, offset and pattern together, so biases grow with height
    // too. The floor is applied last.
    return std::max(0.5, (e.scale * v + e.offset + regional) * level_factor(level));
}

// Places on land in Europe (latitude, longitude) around which the stations
// are scattered.
const std::vector<std::pair<double, double>>& land_places() {
    // Order matters: station i takes entry i modulo the list size. Inserting or moving an entry
    // relocates stations for an unchanged seed.
    static const std::vector<std::pair<double, double>> places = {
        {48.2, 16.4}, {50.1, 8.7},  {52.5, 13.4}, {48.9, 2.4},  {45.8, 4.8},  {43.6, 1.4},  {40.4, -3.7},
        {41.4, 2.2},  {37.4, -6.0}, {38.7, -9.1}, {41.9, 12.5}, {45.5, 9.2},  {40.9, 14.3}, {44.5, 11.3},
        {47.4, 8.5},  {46.9, 7.4},  {50.8, 4.4},  {52.4, 4.9},  {53.6, 10.0}, {51.5, -0.1}, {53.5, -2.2},
        {55.9, -3.2}, {53.3, -6.3}, {55.7, 12.6}, {59.3, 18.1}, {59.9, 10.8}, {60.2, 24.9}, {57.7, 12.0},
        {56.9, 24.1}, {54.7, 25.3}, {52.2, 21.0}, {50.1, 19.9}, {50.1, 14.4}, {47.5, 19.0}, {44.4, 26.1},
        {42.7, 23.3}, {44.8, 20.5}, {45.8, 16.0}, {46.1, 14.5}, {37.98, 23.7}, {40.6, 22.9}, {39.5, -0.4},
        {43.3, 5.4},  {47.2, -1.6}, {48.1, 11.6}, {51.2, 6.8},  {62.4, 17.3}, {63.4, 10.4}, {58.4, 26.7},
    };
    return places;
}

// Takes three draws per station in the order latitude, longitude, altitude. For one seed the first
// stations are thus the same whatever n is, but the noise drawn afterwards from the same stream
// depends on n.
std::vector<Station> make_stations(int n, Draws& draws) {
    const auto& places = land_places();
    std::vector<Station> out;
    for (int i = 0; i < n; ++i) {
        // The first round sits close to the places, later rounds spread wider.
        const auto& [plat, plon] = places[static_cast<std::size_t>(i) % places.size()];
        // The inner division is between integers and counts full rounds through the 49 places.
        // Stations 1 to 49 stay within 0.3 degrees of their place, 50 to 98 within 0.7, and
        // station 1000 within 8.3.
        const double spread = 0.3 + 0.4 * static_cast<double>(static_cast<std::size_t>(i) / places.size());
        Station s;
        s.id = fmt::format("ZS{:04d}", i + 1);
        s.name = fmt::format("Sample station {}", i + 1);
        // Four decimals keep the coordinates short in the text files, while every writer still
        // uses the identical number.
        s.lat = std::round((plat + draws.uniform(-spread, spread)) * 1e4) / 1e4;
        s.lon = std::round((plon + draws.uniform(-spread, spread)) * 1e4) / 1e4;
        s.alt = std::round(draws.uniform(5.0, 900.0));
        out.push_back(std::move(s));
    }
    return out;
}

std::string day_text(const Timestamp& t, std::string_view format) { return format_timestamp(t, format); }

// Whole hours stay exact however long the period: an hour in nanoseconds is a multiple of 2^13, so
// the product fits a double well past 2^53 ns, which is only about 104 days.
Timestamp plus_hours(const Timestamp& t, double hours) {
    return t + std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(hours * kHour * 1e9)));
}

// Observed ppb of every station and hour of the period (NaN for gaps).
std::vector<std::vector<double>> observed_ppb(const std::vector<Station>& stations, int hours, Draws& draws) {
    std::vector<std::vector<double>> out(stations.size(), std::vector<double>(static_cast<std::size_t>(hours)));
    for (std::size_t s = 0; s < stations.size(); ++s) {
        // The noise starts again at zero for each station, so errors at neighbouring stations are
        // independent.
        double noise = 0.0;
        for (int h = 0; h < hours; ++h) {
            // 0.7 of the last hour's error is carried over, which makes errors persist for some
            // hours. Their spread settles near 2 / sqrt(1 - 0.49), about 2.8 ppb.
            noise = 0.7 * noise + 2.0 * draws.normal();  // red noise
            double v = std::max(0.5, truth_ppb(stations[s].lat, stations[s].lon, h) + noise);
            // The draw happens every hour, gap or not, and the noise above has already moved on. A
            // gap therefore hides a value without disturbing the ones after it. About 3 in 100
            // hours are lost.
            if (draws.uniform() < 0.03) v = std::nan("");  // instrument gaps
            out[s][static_cast<std::size_t>(h)] = v;
        }
    }
    return out;
}

void write_text(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    write_file_atomically(path, text);
}

void write_station_file(const fs::path& path, const std::vector<Station>& stations) {
    std::string text = "# Site ID, Site Name, Latitude, Longitude, Altitude (m)\n";
    // Fields are joined without quoting, which works because the generated ids and names contain
    // no commas.
    for (const auto& s : stations) text += fmt::format("{},{},{},{},{}\n", s.id, s.name, s.lat, s.lon, s.alt);
    write_text(path, text);
}

// One day of the NetCDF network: dimensions station and time (hourly).
void write_obs_netcdf_day(const fs::path& path, const std::vector<Station>& stations,
                          const std::vector<std::vector<double>>& ppb, int day, const Timestamp& start) {
    Dataset ds;
    ds.attrs["title"] = "zem sample observations";
    ds.attrs["network"] = "ebas";
    std::vector<double> times;
    // Hours count from the start of the whole period, not of the day: the file for day index 2
    // holds 48 to 71. All daily files thus share one time unit.
    for (int h = 0; h < 24; ++h) times.push_back(day * 24 + h);
    ds.set_coord("time", Variable("time", times,
                                  Value{{"units", "hours since " + format_timestamp(start)},
                                        {"standard_name", "time"},
                                        {"calendar", "standard"}}));
    std::vector<OptString> ids, names;
    std::vector<double> lats, lons, alts;
    for (const auto& s : stations) {
        ids.emplace_back(s.id);
        names.emplace_back(s.name);
        lats.push_back(s.lat);
        lons.push_back(s.lon);
        alts.push_back(s.alt);
    }
    // Ids, names and altitude stay plain data variables here, while latitude and longitude are
    // turned into coordinates further down. The GHOST file makes all of them coordinates.
    ds.set_data_var("site_id", Variable("station", ids));
    ds.set_data_var("site_name", Variable("station", names));
    ds.set_data_var("latitude", Variable("station", lats, Value{{"units", "degrees_north"}}));
    ds.set_data_var("longitude", Variable("station", lons, Value{{"units", "degrees_east"}}));
    ds.set_data_var("altitude", Variable("station", alts, Value{{"units", "m"}}));
    std::vector<float> values;
    values.reserve(stations.size() * 24);
    for (std::size_t s = 0; s < stations.size(); ++s) {
        for (int h = 0; h < 24; ++h) {
            // Values are laid out station by station, matching the {station, time} shape given
            // below. A gap stays NaN through the conversion and the cast to float.
            values.push_back(static_cast<float>(ppb[s][static_cast<std::size_t>(day * 24 + h)] * kPpbToUgM3));
        }
    }
    Variable o3({"station", "time"}, {stations.size(), 24}, values, Value{{"units", "ug/m3"}, {"long_name", "ozone"}});
    o3.encoding["_FillValue"] = -999.0;
    ds.set_data_var("ozone", std::move(o3));
    ds.set_coords({"latitude", "longitude"});
    fs::create_directories(path.parent_path());
    write_netcdf(ds, path.string());
}

// One day of the CSV network (castnet layout: DATEON as month/day/year).
void write_obs_csv_day(const fs::path& path, const std::vector<Station>& stations,
                       const std::vector<std::vector<double>>& ppb, int day, const Timestamp& start) {
    std::string text = "SITE_ID,DATEON,LATITUDE,LONGITUDE,ELEVATION,OZONE\n";
    for (std::size_t s = 0; s < stations.size(); ++s) {
        for (int h = 0; h < 24; ++h) {
            const double v = ppb[s][static_cast<std::size_t>(day * 24 + h)];
            // A gap keeps its row and leaves the last field empty, so a station has 24 rows every
            // day.
            text += fmt::format("{},{},{},{},{},{}\n", stations[s].id,
                                day_text(plus_hours(start, day * 24 + h), "%m/%d/%Y %H:%M:%S"), stations[s].lat,
                                stations[s].lon, stations[s].alt, std::isnan(v) ? std::string() : fmt::format("{:.3f}", v));
        }
    }
    write_text(path, text);
}

// The GHOST month of the first month of the period: daily means in
// nmol mol-1, all stations in one file.
void write_ghost_month(const fs::path& path, const std::vector<Station>& stations,
                       const std::vector<std::vector<double>>& ppb, const Timestamp& start, int days) {
    Dataset ds;
    ds.attrs["title"] = "zem sample GHOST month";
    std::vector<double> times;
    for (int d = 0; d < days; ++d) times.push_back(d);
    ds.set_coord("time", Variable("time", times,
                                  Value{{"units", "days since " + format_timestamp(start)}, {"standard_name", "time"}}));
    std::vector<OptString> refs, names;
    std::vector<double> lats, lons, alts;
    for (const auto& s : stations) {
        refs.emplace_back(s.id);
        names.emplace_back(s.name);
        lats.push_back(s.lat);
        lons.push_back(s.lon);
        alts.push_back(s.alt);
    }
    ds.set_coord("latitude", Variable("station", lats, Value{{"units", "degrees_north"}}));
    ds.set_coord("longitude", Variable("station", lons, Value{{"units", "degrees_east"}}));
    ds.set_coord("altitude", Variable("station", alts, Value{{"units", "m"}}));
    ds.set_coord("station_reference", Variable("station", refs));
    ds.set_coord("station_name", Variable("station", names));
    std::vector<double> values;
    for (std::size_t s = 0; s < stations.size(); ++s) {
        for (int d = 0; d < days; ++d) {
            double sum = 0;
            int n = 0;
            for (int h = 0; h < 24; ++h) {
                const double v = ppb[s][static_cast<std::size_t>(d * 24 + h)];
                // Gaps are left out of both sum and count: a day with one gap is divided by 23,
                // not 24.
                if (!std::isnan(v)) sum += v, ++n;
            }
            // A day is missing only if all 24 hours are. No conversion is needed, since 1 nmol/mol
            // equals 1 ppb.
            values.push_back(n ? sum / n : std::nan(""));
        }
    }
    ds.set_data_var("sconco3", Variable({"station", "time"}, {stations.size(), static_cast<std::size_t>(days)}, values,
                                        Value{{"units", "nmol mol-1"}}));
    fs::create_directories(path.parent_path());
    write_netcdf(ds, path.string());
}

struct Grid {
    std::vector<double> lats, lons, plevs;  // plevs in Pa, top first (the surface last)
};

Grid make_grid(const ArchiveSize& size) {
    Grid g;
    const double step = size.grid_step_deg;
    // The small margin keeps the last point when repeated adding ends a hair above the limit, and
    // the rounding removes that drift from the stored values. A step of 0.25 gives 153 latitudes
    // and 289 longitudes. The step must be positive for the loops to end.
    for (double la = kLatMin; la <= kLatMax + 1e-9; la += step) g.lats.push_back(std::round(la * 1e6) / 1e6);
    for (double lo = kLonMin; lo <= kLonMax + 1e-9; lo += step) g.lons.push_back(std::round(lo * 1e6) / 1e6);
    // Listed from the surface upwards so that a smaller count drops the highest levels. Three
    // levels pick 100000, 85000 and 70000 Pa, stored after the reversal as 70000, 85000, 100000.
    const std::array<double, kMaxLevels> all = {100000, 85000, 70000, 50000, 30000, 20000};
    for (int i = 0; i < std::clamp(size.levels, 1, kMaxLevels); ++i) g.plevs.push_back(all[i]);
    std::reverse(g.plevs.begin(), g.plevs.end());
    return g;
}

// The months that the period touches: (first hour, number of hours) counted
// from the period's start, and the month's first and last day.
struct MonthSpan {
    int first_hour;
    int hours;
    Timestamp first_day;
    Timestamp last_day;
};

// Cuts the period at calendar month ends. 60 days from 2024-01-01 give two spans: hours 0 to 743
// for January, then 696 hours from hour 744 for the 29 days of February. With at least one day the
// result is never empty.
std::vector<MonthSpan> month_spans(const Timestamp& start, int days) {
    std::vector<MonthSpan> out;
    int day = 0;
    while (day < days) {
        const auto p = split_timestamp(plus_hours(start, day * 24.0));
        // The +1 counts the current day itself: on the 31st of January one day is left.
        const int left_in_month = days_in_month(p.year, p.month) - p.day + 1;
        const int n = std::min(left_in_month, days - day);
        // last_day is the beginning of the last day covered, not its end, and serves for the file
        // names.
        out.push_back({day * 24, n * 24, plus_hours(start, day * 24.0), plus_hours(start, (day + n - 1) * 24.0)});
        day += n;
    }
    return out;
}

void write_model_netcdf(const fs::path& path, const Experiment& e, const Grid& g, const MonthSpan& m,
                        const ArchiveSize& size, const Timestamp& start) {
    Dataset ds;
    ds.attrs["title"] = "zem sample model output";
    ds.attrs["experiment"] = e.name;
    std::vector<double> times;
    // Output times restart at the first hour of each month. The spacing stays even across files as
    // long as the step divides 24, as 1 and 3 do.
    for (int h = m.first_hour; h < m.first_hour + m.hours; h += size.model_step_hours) times.push_back(h);
    ds.set_coord("time", Variable("time", times,
                                  Value{{"units", "hours since " + format_timestamp(start)},
                                        {"standard_name", "time"},
                                        {"calendar", "standard"}}));
    ds.set_coord("plev", Variable("plev", g.plevs, Value{{"units", "Pa"}, {"standard_name", "air_pressure"}}));
    ds.set_coord("lat", Variable("lat", g.lats, Value{{"units", "degrees_north"}}));
    ds.set_coord("lon", Variable("lon", g.lons, Value{{"units", "degrees_east"}}));
    const std::size_t nt = times.size(), nl = g.plevs.size(), ny = g.lats.size(), nx = g.lons.size();
    // Holds the whole month at once. A 31-day month of the bench size has 744 * 153 * 289 floats,
    // about 130 MB, before any copy made for the variable.
    std::vector<float> values(nt * nl * ny * nx);
    std::size_t k = 0;
    for (std::size_t t = 0; t < nt; ++t) {
        for (std::size_t l = 0; l < nl; ++l) {
            for (std::size_t y = 0; y < ny; ++y) {
                for (std::size_t x = 0; x < nx; ++x) {
                    // The loops must nest in the order of the dimensions below, since k simply
                    // counts up. nl - 1 - l turns the top-first position into a height: with three
                    // levels, l = 0 is the top and becomes level 2.
                    values[k++] = static_cast<float>(
                        model_ppb(e, g.lats[y], g.lons[x], times[t], static_cast<int>(nl - 1 - l)) * kPpbToKgKg);
                }
            }
        }
    }
    ds.set_data_var("go3", Variable({"time", "plev", "lat", "lon"}, {nt, nl, ny, nx}, values,
                                    Value{{"units", "kg kg**-1"}, {"long_name", "GEMS Ozone"}}));
    fs::create_directories(path.parent_path());
    write_netcdf(ds, path.string());
}

// The same month as GRIB 2: one message per time and pressure level, grid
// north to south, analysis times at each output step.
void write_model_grib(const fs::path& path, const Experiment& e, const Grid& g, const MonthSpan& m,
                      const ArchiveSize& size, const Timestamp& start) {
    fs::create_directories(path.parent_path());
    // commit is reached after the last message has been written; an exception on the way skips it.
    AtomicFile out(path);
    const std::size_t ny = g.lats.size(), nx = g.lons.size();
    std::vector<double> values(ny * nx);
    for (int h = m.first_hour; h < m.first_hour + m.hours; h += size.model_step_hours) {
        const auto p = split_timestamp(plus_hours(start, h));
        for (std::size_t l = 0; l < g.plevs.size(); ++l) {
            // Each message starts from a fresh copy of the sample, so no key carries over from the
            // one before. The handle is a plain C resource, and every way out of this block has to
            // delete it.
            codes_handle* handle = codes_grib_handle_new_from_samples(nullptr, "regular_ll_pl_grib2");
            if (!handle) throw RuntimeError("ecCodes has no sample regular_ll_pl_grib2");
            // On an error this frees the handle before throwing, so a caller must not touch or
            // delete it again.
            auto set_long = [&](const char* key, long v) {
                if (int err = codes_set_long(handle, key, v)) {
                    codes_handle_delete(handle);
                    throw RuntimeError(fmt::format("GRIB key {}: {}", key, codes_get_error_message(err)));
                }
            };
            auto set_double = [&](const char* key, double v) {
                if (int err = codes_set_double(handle, key, v)) {
                    codes_handle_delete(handle);
                    throw RuntimeError(fmt::format("GRIB key {}: {}", key, codes_get_error_message(err)));
                }
            };
            set_long("paramId", 210203);  // go3
            // The date is packed as decimal digits: 31 January 2024 becomes 20240131, and below 18
            // hours becomes 1800.
            set_long("dataDate", p.year * 10000L + p.month * 100L + p.day);
            set_long("dataTime", p.hour * 100L);
            set_long("stepRange", 0);
            // The grid stores Pa, while GRIB pressure levels are given in hPa: 85000 becomes 850.
            set_long("level", static_cast<long>(g.plevs[l] / 100.0));
            set_long("Ni", static_cast<long>(nx));
            set_long("Nj", static_cast<long>(ny));
            // First and last latitude are swapped against the ascending grid because the rows are
            // written from the north. These keys and the row loop below must agree, or the field
            // is read upside down.
            set_double("latitudeOfFirstGridPointInDegrees", g.lats.back());
            set_double("longitudeOfFirstGridPointInDegrees", g.lons.front());
            set_double("latitudeOfLastGridPointInDegrees", g.lats.front());
            set_double("longitudeOfLastGridPointInDegrees", g.lons.back());
            set_double("iDirectionIncrementInDegrees", size.grid_step_deg);
            set_double("jDirectionIncrementInDegrees", size.grid_step_deg);
            // Packing to 16 bits rounds the values to steps between the smallest and largest of
            // the message, so they differ slightly from the unpacked numbers.
            set_long("bitsPerValue", 16);
            std::size_t k = 0;
            // Counts an unsigned index down: the test compares before the decrement, so the body
            // sees ny - 1 down to 0 and the loop ends without wrapping into it.
            for (std::size_t y = ny; y-- > 0;) {
                for (std::size_t x = 0; x < nx; ++x) {
                    values[k++] =
                        model_ppb(e, g.lats[y], g.lons[x], h, static_cast<int>(g.plevs.size() - 1 - l)) * kPpbToKgKg;
                }
            }
            if (int err = codes_set_double_array(handle, "values", values.data(), values.size())) {
                codes_handle_delete(handle);
                throw RuntimeError(fmt::format("GRIB values: {}", codes_get_error_message(err)));
            }
            // The pointer refers to memory owned by the handle, so the bytes must be written out
            // before the handle is deleted.
            const void* message = nullptr;
            std::size_t message_size = 0;
            if (int err = codes_get_message(handle, &message, &message_size)) {
                codes_handle_delete(handle);
                throw RuntimeError(fmt::format("GRIB message: {}", codes_get_error_message(err)));
            }
            try {
                out.write(std::string_view(static_cast<const char*>(message), message_size));
            } catch (...) {
                codes_handle_delete(handle);
                throw;
            }
            codes_handle_delete(handle);
        }
    }
    out.commit();
}

// The folder and file names here repeat those used in write_sample_archive and must change
// together with them. dir is already absolute there, so the paths hold from any working directory.
Value run_configuration(const fs::path& dir, const ArchiveSize& size) {
    // The end date is inclusive: 60 days from 2024-01-01 end on 2024-02-29, hence days - 1.
    const Timestamp end = plus_hours(size.start_date, (size.days - 1) * 24.0);
    Value c = Value::object();
    c["experiments"] = "exp1,exp2";
    c["exp_labels"] = "Base,Test";
    c["var_spec"] = "O3|go3|O3|ppb";
    c["obs_path"] = (dir / "obs").string();
    c["mod_path"] = (dir / "mod").string();
    c["obs_type"] = "ebas";
    c["obs_dataset_version"] = "latest";
    c["start_date"] = day_text(size.start_date, "%Y-%m-%d");
    c["end_date"] = day_text(end, "%Y-%m-%d");
    c["plot_region"] = "EU";
    c["output_base_name"] = (dir / "output" / "sample").string();
    c["time_average"] = "daily";
    c["model"] = "ifs";
    c["mod_type"] = "mod";
    c["use_station_file"] = true;
    c["station_file"] = (dir / "stations.csv").string();
    c["load_station_timeseries_obs"] = true;
    c["show_station_timeseries_obs"] = true;
    c["show_station_map"] = true;
    c["show_station_timeseries_com"] = true;
    c["use_collocation"] = true;
    c["save_data_format"] = "csv";
    c["save_plot_format"] = "png";
    // A section needs levels: fields on one level ask for none.
    c["processing_steps"] = std::clamp(size.levels, 1, kMaxLevels) > 1
                                ? "collocation_map,zonal,scatter,taylor,bias_map"
                                : "collocation_map,scatter,taylor,bias_map";
    c["save_matched_data"] = true;
    return c;
}

}  // namespace

// Named sizes change selected fields and leave the others at the defaults of ArchiveSize; "tiny"
// is those defaults plus the start date. An unknown name throws ValueError, which the command line
// reports as misuse.
ArchiveSize archive_size(const std::string& name) {
    ArchiveSize s;
    s.start_date = *make_timestamp(2024, 1, 1);
    if (name == "tiny") return s;
    if (name == "small") {
        s.stations = 30;
        s.grid_step_deg = 1.0;
        s.model_step_hours = 3;
        return s;
    }
    if (name == "bench") {
        s.stations = 200;
        s.days = 90;
        s.grid_step_deg = 0.25;
        s.model_step_hours = 1;
        // One level keeps the hourly fields on the fine grid to a manageable size, and
        // run_configuration then leaves out the zonal step.
        s.levels = 1;
        return s;
    }
    if (name == "large") {
        s.stations = 1000;
        s.days = 366;
        s.grid_step_deg = 0.5;
        s.model_step_hours = 1;
        s.levels = 1;
        return s;
    }
    throw ValueError(fmt::format("Unknown archive size '{}' (tiny, small, bench, large)", name));
}

// Runs in a fixed order: weather, stations, observations, models, configuration. The same size and
// seed give the same numbers, because all randomness comes from the seeded streams.
std::string write_sample_archive(const write_sample_archive_args& args) {
    const ArchiveSize& size = args.size;
    // Later steps rely on this: the first month is taken from the list unchecked, and an empty
    // period would have none.
    if (size.stations < 1 || size.days < 1) throw ValueError("The archive needs at least one station and one day");
    const fs::path dir = fs::absolute(args.dir).lexically_normal();
    fs::create_directories(dir);
    Draws draws(args.seed);
    // Must come before observed_ppb and the model writers; otherwise they would see flat weather
    // or the series of an earlier archive.
    make_weather(size.days, args.seed);
    // Stations and observation noise share one stream, so placing the stations first is part of
    // what a seed means.
    const auto stations = make_stations(size.stations, draws);
    write_station_file(dir / "stations.csv", stations);

    const int hours = size.days * 24;
    const auto ppb = observed_ppb(stations, hours, draws);
    for (int d = 0; d < size.days; ++d) {
        const Timestamp day = plus_hours(size.start_date, d * 24.0);
        const std::string year = day_text(day, "%Y");
        const std::string ymd = day_text(day, "%Y%m%d");
        write_obs_netcdf_day(dir / "obs" / "ebas" / "latest" / year / ("ebas_ozone_" + ymd + ".nc"), stations, ppb, d,
                             size.start_date);
        write_obs_csv_day(dir / "obs" / "castnet" / "latest" / year / ("castnet_ozone_" + ymd + ".csv"), stations, ppb,
                          d, size.start_date);
    }
    const auto months = month_spans(size.start_date, size.days);
    // The first month begins with the period, so its hours line up with the start of the table.
    // The month's hours divided by 24 give its days, 744 / 24 = 31 for January 2024.
    write_ghost_month(dir / "obs" / "ghost" / "ebas" / "latest" / day_text(months.front().first_day, "%Y%m") /
                          "sconco3_daily.nc",
                      stations, ppb, months.front().first_day, months.front().hours / 24);

    const Grid grid = make_grid(size);
    for (const auto& e : experiments()) {
        for (std::size_t i = 0; i < months.size(); ++i) {
            const auto& m = months[i];
            // Gives names such as exp1_20240101-20240131_go3. A month cut short by the end of the
            // period shows its real last day.
            const std::string stem =
                e.name + "_" + day_text(m.first_day, "%Y%m%d") + "-" + day_text(m.last_day, "%Y%m%d") + "_go3";
            const fs::path folder = dir / "mod" / e.name;
            // exp2's last month comes as GRIB (when there is more than one).
            if (e.name == "exp2" && months.size() > 1 && i + 1 == months.size()) {
                write_model_grib(folder / (stem + ".grib"), e, grid, m, size, size.start_date);
            } else {
                write_model_netcdf(folder / (stem + ".nc"), e, grid, m, size, size.start_date);
            }
        }
    }
    // Written last, so a run that fails earlier does not write a configuration for data that is
    // incomplete.
    const fs::path config_path = dir / "run.json";
    write_text(config_path, run_configuration(dir, size).dump(2) + "\n");
    return config_path.string();
}

namespace {

// Sizes, ranges and the default seed are repeated here by hand; keep them in step with
// archive_size, kMaxLevels and the parser below.
const char* kUsage =
    "usage: zem-sample-archive [--size NAME] [--stations N] [--days N] [--levels N] [--seed N] [--] DIR\n"
    "\n"
    "Writes a small synthetic evaluation archive under DIR (observations as\n"
    "NetCDF and CSV daily files and one GHOST month, two experiments of\n"
    "gridded model output as monthly NetCDF and one GRIB file, a station file)\n"
    "and the run configuration DIR/run.json for zem-py. A DIR that begins with\n"
    "\"-\" follows \"--\".\n"
    "\n"
    "options:\n"
    "  --size NAME     tiny (default; 12 stations, 60 days), small (30 stations),\n"
    "                  bench (200 stations, 90 days hourly, 0.25-degree grid),\n"
    "                  large (1,000 stations, one year, 0.5-degree grid)\n"
    "  --stations N    number of stations (overrides the size)\n"
    "  --days N        number of days from 2024-01-01 (overrides the size)\n"
    "  --levels N      pressure levels of the model fields, 1 to 6 from 1000 hPa\n"
    "                  upwards (overrides the size)\n"
    "  --seed N        seed of the synthetic noise (default 20240101)\n"
    "  -h, --help      show this help and exit\n"
    "  --version       show the version and exit\n";

}  // namespace

int run_zem_sample_archive(int argc, char** argv, std::ostream& out, std::ostream& err) {
    std::string size_name = "tiny";
    // Left unset unless given, so that explicit numbers override the named size wherever --size
    // stands on the line.
    std::optional<int> stations, days, levels;
    std::uint64_t seed = 20240101;
    std::optional<std::string> dir;
    auto misuse = [&](const std::string& msg) { return zem::misuse(err, "zem-sample-archive", msg); };
    // stoll stops at the first character it cannot use, so comparing the used length rejects
    // "12x". Text without a number and values too large throw, and both end as no value, like a
    // number outside the range.
    auto number = [](const std::string& text, long long lo, long long hi) -> std::optional<long long> {
        try {
            std::size_t used = 0;
            const long long v = std::stoll(text, &used);
            if (used != text.size() || v < lo || v > hi) return std::nullopt;
            return v;
        } catch (const std::exception&) {
            return std::nullopt;
        }
    };
    // Options end at "--": a folder whose name begins with "-" follows it.
    bool options = true;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // An empty argument counts as a folder name, whereas a lone "-" goes on to the options and
        // is reported as unknown.
        if (!options || a.empty() || a[0] != '-') {
            if (dir) return misuse("only one folder may be given");
            dir = a;
            continue;
        }
        if (a == "--") {
            options = false;
            continue;
        }
        auto value = [&](const std::string& opt) -> std::optional<std::string> {
            if (i + 1 >= argc) return std::nullopt;
            (void)opt;
            // Advances the outer loop's index, so the value is not parsed again as an argument. It
            // is taken even if it begins with "-": "--seed -5" reaches the range check and fails
            // there.
            return std::string(argv[++i]);
        };
        // Acts at once, so later arguments are not looked at, while a mistake before it is still
        // reported first.
        if (a == "-h" || a == "--help") {
            out << kUsage;
            return 0;
        }
        if (a == "--version") {
            out << version_line("zem-sample-archive") << "\n";
            return 0;
        }
        if (a == "--size" || a == "--stations" || a == "--days" || a == "--levels" || a == "--seed") {
            const auto v = value(a);
            if (!v) return misuse(a + " needs a value");
            if (a == "--size") {
                size_name = *v;
            } else if (a == "--seed") {
                const auto n = number(*v, 0, std::numeric_limits<long long>::max());
                if (!n) return misuse("--seed needs a whole number >= 0, got '" + *v + "'");
                seed = static_cast<std::uint64_t>(*n);
            } else if (a == "--levels") {
                const auto n = number(*v, 1, kMaxLevels);
                if (!n) return misuse(fmt::format("--levels needs a whole number from 1 to {}, got '{}'", kMaxLevels,
                                                  *v));
                levels = static_cast<int>(*n);
            } else {
                // Days stop at 3660, about ten years, and stations at 100000, so the later cast to
                // int cannot overflow.
                const auto n = number(*v, 1, a == "--days" ? 3660 : 100000);
                if (!n) return misuse(a + " needs a positive whole number, got '" + *v + "'");
                (a == "--days" ? days : stations) = static_cast<int>(*n);
            }
        } else {
            return misuse("unknown option '" + a + "'");
        }
    }
    if (!dir) return misuse("the archive folder is missing");
    ArchiveSize size;
    try {
        // The name is checked only after all arguments are read, so a wrong size is reported after
        // any mistake in the arguments themselves.
        size = archive_size(size_name);
    } catch (const ValueError& e) {
        return misuse(e.what());
    }
    if (stations) size.stations = *stations;
    if (days) size.days = *days;
    if (levels) size.levels = *levels;
    try {
        const std::string config = write_sample_archive({.dir = *dir, .size = size, .seed = seed});
        out << "Sample archive written under " << fs::absolute(*dir).lexically_normal().string() << "\n"
            << "Run configuration: " << config << "\n";
    } catch (const std::exception& e) {
        err << "zem-sample-archive: error: " << e.what() << "\n";
        return 1;
    }
    return 0;
}

}  // namespace zem::sample_archive

// Station times given by several files where some of them hold nothing: a
// monthly file written before the month ended beside the day files, a
// multi-day file whose last days are still missing, east and west files,
// undated names, CSV files with empty cells, model files of 00 and 12 UTC
// and overlapping forecasts whose trailing steps are fill values, and
// fields written only in part without a _FillValue attribute (netCDF-4 and
// classic, observations and model). A missing value hides no value of
// another file: each layout is run as a whole evaluation, with and without
// the uniform time grid, and its station series, collocated file, matched
// records and pair table are checked against the values worked out from
// the files by hand.
#include <gtest/gtest.h>
#include <netcdf.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "test_helpers.hpp"
#include "zem/base/config.hpp"
#include "zem/base/text.hpp"
#include "zem/data/dataset.hpp"
#include "zem/data/netcdf/netcdf.hpp"
#include "zem/evaluation/processing.hpp"
#include "zem/plot/style.hpp"
#include "zem/support/style.hpp"
#include "zem_py_run.hpp"

namespace fs = std::filesystem;
using zem::Dataset;
using zem::Value;
using zem::Variable;

namespace {

// The period: 12 to 14 April 2024, every 6 hours (hours 0 .. 66 since
// 2024-04-12 00:00).
constexpr const char* kUnits = "hours since 2024-04-12 00:00:00";
const std::vector<std::string> kDays = {"2024-04-12", "2024-04-13", "2024-04-14"};

struct Station {
    std::string id;
    double lat, lon;
    double base;
};
const std::vector<Station> kStations = {{"AT0001", 47, 15, 10}, {"DE0002", 52, 10, 20}, {"FR0003", 45, 5, 30}};

// The value a station measured at an hour: its base, 100 more each day,
// one more each 6 hours; a day's mean is base + 100 * day + 1.5.
double measured(const Station& s, int hour) { return s.base + 100 * (hour / 24) + (hour % 24) / 6; }

std::vector<int> hours(int first, int last) {
    std::vector<int> out;
    for (int h = first; h <= last; h += 6) out.push_back(h);
    return out;
}

void ok(int status, const std::string& what) {
    if (status != NC_NOERR) throw std::runtime_error(what + ": " + nc_strerror(status));
}

// How a file is written.
enum class Writer {
    zem,            // missing cells as the _FillValue -999 (observations) or 1e20 (model)
    classic_part,   // netCDF-C, classic, no _FillValue, the cells from `missing_from` on never written
    netcdf4_part,   // netCDF-C, netCDF-4, no _FillValue, chunks of one step from `missing_from` on never written
    netcdf_c_part,  // as netcdf4_part, with a variable of an enum type: read by netCDF-C in its helper process
};

// One observation file: the stations at the hours given, `offset` added to
// every value; from hour `missing_from` on (when not negative) every cell
// is missing.
struct ObsFile {
    std::string name;
    std::vector<std::size_t> stations;
    std::vector<int> hours;
    double offset = 0;
    int missing_from = -1;
    Writer writer = Writer::zem;
    // CSV: each row left empty is followed by a row giving the same station
    // and hour its value.
    bool refilled = false;
    // Per entry of `stations` (when given), the hours [first, second) it
    // leaves missing, in place of missing_from.
    std::vector<std::pair<int, int>> entry_missing = {};
    nc_type type = NC_FLOAT;  // ozone's type, with a netCDF-C writer
};

bool missing(int missing_from, int hour) { return missing_from >= 0 && hour >= missing_from; }

bool entry_missing(const ObsFile& f, std::size_t entry, int hour) {
    if (f.entry_missing.empty()) return missing(f.missing_from, hour);
    return hour >= f.entry_missing[entry].first && hour < f.entry_missing[entry].second;
}

// The NetCDF network ("ebas"): ozone along (station, time).
void write_ebas(const fs::path& dir, const ObsFile& f) {
    fs::create_directories(dir);
    const std::size_t ns = f.stations.size(), nt = f.hours.size();
    if (f.writer != Writer::zem) {
        const std::lock_guard lock(zem::netcdf_mutex());
        const std::string path = (dir / f.name).string();
        int nc = -1, dstation = -1, dtime = -1, dchars = -1, vtime = -1, vlat = -1, vlon = -1, vid = -1, vozone = -1;
        ok(nc_create(path.c_str(), (f.writer == Writer::classic_part ? NC_64BIT_OFFSET : NC_NETCDF4) | NC_CLOBBER, &nc),
           path);
        ok(nc_def_dim(nc, "station", ns, &dstation), "station");
        ok(nc_def_dim(nc, "time", nt, &dtime), "time");
        ok(nc_def_dim(nc, "id_chars", 6, &dchars), "id_chars");
        ok(nc_def_var(nc, "time", NC_DOUBLE, 1, &dtime, &vtime), "time");
        ok(nc_put_att_text(nc, vtime, "units", std::strlen(kUnits), kUnits), "units");
        ok(nc_def_var(nc, "latitude", NC_DOUBLE, 1, &dstation, &vlat), "latitude");
        ok(nc_def_var(nc, "longitude", NC_DOUBLE, 1, &dstation, &vlon), "longitude");
        const int id_dims[2] = {dstation, dchars};
        ok(nc_def_var(nc, "site_id", NC_CHAR, 2, id_dims, &vid), "site_id");
        const int dims[2] = {dstation, dtime};
        ok(nc_def_var(nc, "ozone", f.type, 2, dims, &vozone), "ozone");
        ok(nc_put_att_text(nc, vozone, "units", 5, "ug/m3"), "units");
        ok(nc_enddef(nc), "enddef");
        std::vector<double> t(f.hours.begin(), f.hours.end()), lat, lon;
        std::string ids;
        for (auto k : f.stations) {
            lat.push_back(kStations[k].lat);
            lon.push_back(kStations[k].lon);
            ids += kStations[k].id;
        }
        ok(nc_put_var_double(nc, vtime, t.data()), "time");
        ok(nc_put_var_double(nc, vlat, lat.data()), "latitude");
        ok(nc_put_var_double(nc, vlon, lon.data()), "longitude");
        ok(nc_put_var_text(nc, vid, ids.data()), "site_id");
        // Only the steps before missing_from are written.
        std::size_t written = 0;
        while (written < nt && !missing(f.missing_from, f.hours[written])) ++written;
        std::vector<double> values;
        for (auto k : f.stations) {
            for (std::size_t i = 0; i < written; ++i) values.push_back(measured(kStations[k], f.hours[i]) + f.offset);
        }
        const std::size_t start[2] = {0, 0}, count[2] = {ns, written};
        if (written > 0 && f.type == NC_FLOAT) {
            const std::vector<float> floats(values.begin(), values.end());
            ok(nc_put_vara_float(nc, vozone, start, count, floats.data()), "ozone");
        } else if (written > 0 && f.type == NC_UINT64) {
            const std::vector<unsigned long long> whole(values.begin(), values.end());
            ok(nc_put_vara_ulonglong(nc, vozone, start, count, whole.data()), "ozone");
        } else if (written > 0) {
            const std::vector<long long> whole(values.begin(), values.end());
            ok(nc_put_vara_longlong(nc, vozone, start, count, whole.data()), "ozone");
        }
        ok(nc_close(nc), path);
        return;
    }
    Dataset ds;
    std::vector<double> t(f.hours.begin(), f.hours.end());
    ds.set_coord("time", Variable("time", t, Value{{"units", kUnits}}));
    std::vector<zem::OptString> ids;
    std::vector<double> lats, lons;
    std::vector<float> values;
    for (std::size_t e = 0; e < f.stations.size(); ++e) {
        const Station& s = kStations[f.stations[e]];
        ids.emplace_back(s.id);
        lats.push_back(s.lat);
        lons.push_back(s.lon);
        for (int h : f.hours) {
            values.push_back(entry_missing(f, e, h) ? NAN : static_cast<float>(measured(s, h) + f.offset));
        }
    }
    ds.set_data_var("site_id", Variable("station", ids));
    ds.set_data_var("latitude", Variable("station", lats, Value{{"units", "degrees_north"}}));
    ds.set_data_var("longitude", Variable("station", lons, Value{{"units", "degrees_east"}}));
    Variable ozone({"station", "time"}, {ns, nt}, values, Value{{"units", "ug/m3"}});
    ozone.encoding["_FillValue"] = -999.0;
    ds.set_data_var("ozone", std::move(ozone));
    ds.set_coords({"latitude", "longitude"});
    zem::write_netcdf(ds, (dir / f.name).string());
}

// A GHOST network ("ghost-ebas"): the month's file of ozone in ppb, ids in
// station_reference.
void write_ghost(const fs::path& dir, const ObsFile& f) {
    fs::create_directories(dir);
    Dataset ds;
    std::vector<double> t(f.hours.begin(), f.hours.end());
    ds.set_coord("time", Variable("time", t, Value{{"units", kUnits}}));
    std::vector<zem::OptString> refs;
    std::vector<double> lats, lons, values;
    for (std::size_t e = 0; e < f.stations.size(); ++e) {
        const Station& s = kStations[f.stations[e]];
        refs.emplace_back(s.id);
        lats.push_back(s.lat);
        lons.push_back(s.lon);
        for (int h : f.hours) values.push_back(entry_missing(f, e, h) ? NAN : measured(s, h) + f.offset);
    }
    ds.set_coord("latitude", Variable("station", lats, Value{{"units", "degrees_north"}}));
    ds.set_coord("longitude", Variable("station", lons, Value{{"units", "degrees_east"}}));
    ds.set_coord("station_reference", Variable("station", refs));
    ds.set_data_var("sconco3", Variable({"station", "time"}, {f.stations.size(), f.hours.size()}, values,
                                        Value{{"units", "nmol mol-1"}}));
    zem::write_netcdf(ds, (dir / f.name).string());
}

// The CSV network ("castnet"): a missing value is an empty cell.
void write_castnet(const fs::path& dir, const ObsFile& f) {
    fs::create_directories(dir);
    std::ofstream out(dir / f.name);
    out << "SITE_ID,DATEON,LATITUDE,LONGITUDE,OZONE\n";
    for (auto k : f.stations) {
        const Station& s = kStations[k];
        for (int h : f.hours) {
            const auto row = [&](bool empty) {
                out << fmt::format("{},04/{:02d}/2024 {:02d}:00:00,{},{},{}\n", s.id, 12 + h / 24, h % 24, s.lat,
                                   s.lon, empty ? std::string() : zem::py_str(measured(s, h) + f.offset));
            };
            row(missing(f.missing_from, h));
            if (f.refilled && missing(f.missing_from, h)) row(false);
        }
    }
}

// One model file of exp1: go3 in ppb on a 5-degree grid over the stations,
// the same everywhere: scale * (1 + hour / 6) at each hour given (hours
// since 2024-04-12), missing from hour `missing_from` on. A day's mean is
// scale * (2.5 + 4 * day).
// The cells a model file leaves missing from `missing_from` on (before
// `missing_to`, when not negative): all of them, the east (longitudes from
// 10 on: AT0001 and DE0002), the west (FR0003) or, on levels, the surface.
enum class Part { all, east, west, surface };

struct ModelFile {
    std::string name;
    std::vector<int> hours;
    double scale = 1;
    int missing_from = -1;
    Writer writer = Writer::zem;
    bool time_last = false;  // go3 along (lat, lon, time)
    int missing_to = -1;
    Part part = Part::all;
    bool levels = false;  // go3 along (time, plev, lat, lon), on 50000 and 100000 Pa (the surface)
};

double model_value(double scale, int hour) { return scale * (1 + hour / 6); }

const std::vector<double> kLat = {40, 45, 50, 55}, kLon = {0, 5, 10, 15, 20}, kPlev = {50000, 100000};

bool missing_cell(const ModelFile& f, int hour, double lon, bool surface) {
    if (!missing(f.missing_from, hour) || (f.missing_to >= 0 && hour >= f.missing_to)) return false;
    switch (f.part) {
        case Part::all: return true;
        case Part::east: return lon >= 10;
        case Part::west: return lon < 10;
        case Part::surface: return surface;
    }
    return true;
}

void write_model(const fs::path& dir, const ModelFile& f) {
    fs::create_directories(dir);
    const std::size_t nt = f.hours.size(), cells = kLat.size() * kLon.size();
    if (f.writer != Writer::zem) {
        const std::lock_guard lock(zem::netcdf_mutex());
        const std::string path = (dir / f.name).string();
        int nc = -1, dtime = -1, dlat = -1, dlon = -1, vtime = -1, vlat = -1, vlon = -1, vgo3 = -1;
        ok(nc_create(path.c_str(), (f.writer == Writer::classic_part ? NC_64BIT_OFFSET : NC_NETCDF4) | NC_CLOBBER, &nc),
           path);
        ok(nc_def_dim(nc, "time", nt, &dtime), "time");
        int flag = -1;
        const short member = 0;
        if (f.writer == Writer::netcdf_c_part) {
            nc_type flag_t = 0;
            ok(nc_def_enum(nc, NC_SHORT, "flag_t", &flag_t), "enum");
            ok(nc_insert_enum(nc, flag_t, "none", &member), "member");
            ok(nc_def_var(nc, "flag", flag_t, 0, nullptr, &flag), "flag");
        }
        ok(nc_def_dim(nc, "lat", kLat.size(), &dlat), "lat");
        ok(nc_def_dim(nc, "lon", kLon.size(), &dlon), "lon");
        ok(nc_def_var(nc, "time", NC_DOUBLE, 1, &dtime, &vtime), "time");
        ok(nc_put_att_text(nc, vtime, "units", std::strlen(kUnits), kUnits), "units");
        ok(nc_def_var(nc, "lat", NC_DOUBLE, 1, &dlat, &vlat), "lat");
        ok(nc_put_att_text(nc, vlat, "units", 13, "degrees_north"), "units");
        ok(nc_def_var(nc, "lon", NC_DOUBLE, 1, &dlon, &vlon), "lon");
        ok(nc_put_att_text(nc, vlon, "units", 12, "degrees_east"), "units");
        const int first[3] = {dtime, dlat, dlon}, last[3] = {dlat, dlon, dtime};
        ok(nc_def_var(nc, "go3", NC_FLOAT, 3, f.time_last ? last : first, &vgo3), "go3");
        ok(nc_put_att_text(nc, vgo3, "units", 3, "ppb"), "units");
        if (f.writer != Writer::classic_part) {
            const std::size_t chunk_first[3] = {1, kLat.size(), kLon.size()}, chunk_last[3] = {kLat.size(), kLon.size(), 1};
            ok(nc_def_var_chunking(nc, vgo3, NC_CHUNKED, f.time_last ? chunk_last : chunk_first), "chunks");
        }
        ok(nc_enddef(nc), "enddef");
        const std::vector<double> t(f.hours.begin(), f.hours.end());
        ok(nc_put_var_double(nc, vtime, t.data()), "time");
        ok(nc_put_var_double(nc, vlat, kLat.data()), "lat");
        ok(nc_put_var_double(nc, vlon, kLon.data()), "lon");
        if (flag >= 0) ok(nc_put_var(nc, flag, &member), "flag");
        // Step by step, until the writer stopped.
        for (std::size_t i = 0; i < nt && !missing(f.missing_from, f.hours[i]); ++i) {
            const std::vector<float> step(cells, static_cast<float>(model_value(f.scale, f.hours[i])));
            const std::size_t start_first[3] = {i, 0, 0}, count_first[3] = {1, kLat.size(), kLon.size()};
            const std::size_t start_last[3] = {0, 0, i}, count_last[3] = {kLat.size(), kLon.size(), 1};
            ok(nc_put_vara_float(nc, vgo3, f.time_last ? start_last : start_first,
                                 f.time_last ? count_last : count_first, step.data()),
               "go3");
        }
        ok(nc_close(nc), path);
        return;
    }
    Dataset ds;
    std::vector<double> t(f.hours.begin(), f.hours.end());
    ds.set_coord("time", Variable("time", t, Value{{"units", kUnits}}));
    if (f.levels) {
        ds.set_coord("plev", Variable("plev", kPlev, Value{{"units", "Pa"}, {"standard_name", "air_pressure"}}));
    }
    ds.set_coord("lat", Variable("lat", kLat, Value{{"units", "degrees_north"}}));
    ds.set_coord("lon", Variable("lon", kLon, Value{{"units", "degrees_east"}}));
    const std::vector<double> levels = f.levels ? kPlev : std::vector<double>{kPlev.back()};
    std::vector<float> values;
    for (int h : f.hours) {
        for (double plev : levels) {
            for (std::size_t c = 0; c < cells; ++c) {
                values.push_back(missing_cell(f, h, kLon[c % kLon.size()], plev == kPlev.back())
                                     ? NAN
                                     : static_cast<float>(model_value(f.scale, h)));
            }
        }
    }
    std::vector<std::string> dims = {"time", "lat", "lon"};
    std::vector<std::size_t> shape = {nt, kLat.size(), kLon.size()};
    if (f.levels) {
        dims.insert(dims.begin() + 1, "plev");
        shape.insert(shape.begin() + 1, kPlev.size());
    }
    Variable go3(dims, shape, values, Value{{"units", "ppb"}});
    go3.encoding["_FillValue"] = 1e20;
    ds.set_data_var("go3", std::move(go3));
    zem::write_netcdf(ds, (dir / f.name).string());
}

using zem_test::columns_of;

// One daily value of a station: its mean and the count of values it is of.
struct Daily {
    double value;
    long n_valid;
};
// (station, day) -> daily value.
using Dailies = std::map<std::pair<std::string, std::string>, Daily>;

// The measured daily means, each day's values taken from a file whose
// offset is `offsets[day]` (per station when `by_station` names one).
Dailies obs_days(const std::vector<double>& offsets, const std::map<std::string, std::vector<double>>& by_station = {}) {
    Dailies out;
    for (const auto& s : kStations) {
        const auto& o = by_station.contains(s.id) ? by_station.at(s.id) : offsets;
        for (std::size_t d = 0; d < kDays.size(); ++d) {
            out[{s.id, kDays[d]}] = {s.base + 100.0 * static_cast<double>(d) + 1.5 + o[d], 4};
        }
    }
    return out;
}

// The model's daily means, each day's four steps of a file of scale
// `scales[day]` (all 1 when empty): scale * (2.5 + 4 * day).
Dailies model_days(const std::vector<double>& scales = {1, 1, 1}) {
    Dailies out;
    for (const auto& s : kStations) {
        for (std::size_t d = 0; d < kDays.size(); ++d) {
            out[{s.id, kDays[d]}] = {scales[d] * (2.5 + 4.0 * static_cast<double>(d)), 4};
        }
    }
    return out;
}

// The daily values of a station series file, matched file or pair table
// (value column `column`, count column `count`; stations by "station_id"
// where the file has it, else by "site_id").
Dailies dailies_of(const fs::path& file, const std::string& column, const std::string& count = "n_valid") {
    auto c = columns_of(file);
    const std::string id = zem_test::id_column(c);
    Dailies out;
    for (const std::string& name : {std::string("time"), id, column, count}) {
        if (!c.contains(name)) {
            ADD_FAILURE() << file << " has no column " << name;
            return out;
        }
    }
    for (std::size_t i = 0; i < c["time"].size(); ++i) {
        const std::string& v = c[column][i];
        out[{c[id][i], c["time"][i].substr(0, 10)}] = {v.empty() ? NAN : std::stod(v),
                                                       c[count][i].empty() ? -1 : std::stol(c[count][i])};
    }
    return out;
}

void expect_dailies(const Dailies& got, const Dailies& want) {
    ASSERT_EQ(got.size(), want.size()) << got.size();
    for (const auto& [key, w] : want) {
        SCOPED_TRACE(key.first + " " + key.second);
        ASSERT_TRUE(got.contains(key));
        const Daily& g = got.at(key);
        if (std::isnan(w.value)) {
            EXPECT_TRUE(std::isnan(g.value)) << g.value;
        } else {
            EXPECT_NEAR(g.value, w.value, std::abs(w.value) * 1e-6);
        }
        EXPECT_EQ(g.n_valid, w.n_valid);
    }
}

struct Layout {
    std::string name;
    std::string obs_type = "ebas";
    std::vector<ObsFile> obs;
    std::vector<ModelFile> model;
    Dailies obs_series = obs_days({0, 0, 0});
    Dailies model_series = model_days();
    std::vector<std::string> lines = {};  // warning lines (without their time) the run writes, folder as "{0}"
    std::string steps = "taylor";        // processing_steps
    std::vector<std::string> experiments = {"exp1"};  // each given the same files
    // The charts' time mean per level held (0 without levels): its value in
    // the west (longitudes below 10) and in the east; not checked when empty.
    std::map<double, std::pair<double, double>> mean = {};
    // The warning lines on the uniform time grid (every file read at once,
    // on every level), when they differ.
    std::optional<std::vector<std::string>> grid_lines = std::nullopt;
};

const std::vector<std::size_t> kAll = {0, 1, 2};
const ModelFile kModel{"exp1_20240412-20240414_go3.nc", hours(0, 66)};
const ObsFile kObs{"ebas_ozone_20240412-20240414.nc", kAll, hours(0, 66)};

std::vector<Layout> layouts() {
    // The day files of 13 and 14 April (near-real-time, 0.5 above).
    const std::vector<ObsFile> day_files = {{"ebas_ozone_20240413.nc", kAll, hours(24, 42), 0.5},
                                            {"ebas_ozone_20240414.nc", kAll, hours(48, 66), 0.5}};
    std::vector<Layout> out;
    // The month written before it ended: values to 12 April, the fill
    // value after. The day files come after it (by their dates) and give
    // 13 and 14 April; the day file of 12 April gives the same times as
    // the month, which keeps its own values there: 3 stations x 4 hours
    // met twice.
    {
        Layout l{.name = "a monthly file beside the day files"};
        l.obs = {{"ebas_ozone_20240401-20240430.nc", kAll, hours(0, 66), 0, 24},
                 {"ebas_ozone_20240412.nc", kAll, hours(0, 18), 0.5}};
        l.obs.insert(l.obs.end(), day_files.begin(), day_files.end());
        l.model = {kModel};
        l.obs_series = obs_days({0, 0.5, 0.5});
        l.lines = {"WARNING: Observation files give a value at 12 station times where an earlier file gives one "
                   "(first: station AT0001 at 2024-04-12 00:00:00): {0}/ebas_ozone_20240401-20240430.nc and "
                   "{0}/ebas_ozone_20240412.nc: 12; each of them keeps the value of the earlier file (the files in "
                   "the order of the dates in their names, then of their paths), and a time that a file leaves "
                   "missing takes the value of the next file that gives one"};
        out.push_back(l);
    }
    {
        Layout l{.name = "a three-day file whose last two days are missing, beside the day files"};
        l.obs = {{"ebas_ozone_20240412-20240414.nc", kAll, hours(0, 66), 0, 24}};
        l.obs.insert(l.obs.end(), day_files.begin(), day_files.end());
        l.model = {kModel};
        l.obs_series = obs_days({0, 0.5, 0.5});
        out.push_back(l);
    }
    // DE0002 in both: the east's file misses its last two days, which the
    // west's (0.5 above) gives.
    {
        Layout l{.name = "east and west files"};
        l.obs = {{"ebas_ozone_east_20240412-20240414.nc", {0, 1}, hours(0, 66), 0, 24},
                 {"ebas_ozone_west_20240412-20240414.nc", {1, 2}, hours(0, 66), 0.5}};
        l.model = {kModel};
        // AT0001 holds only the east's first day; FR0003 all of the west's.
        l.obs_series = obs_days({0, 0.5, 0.5}, {{"FR0003", {0.5, 0.5, 0.5}}});
        l.obs_series[{"AT0001", kDays[1]}] = {NAN, 0};
        l.obs_series[{"AT0001", kDays[2]}] = {NAN, 0};
        l.lines = {"WARNING: Observation files give a value at 4 station times where an earlier file gives one "
                   "(first: station DE0002 at 2024-04-12 00:00:00): {0}/ebas_ozone_east_20240412-20240414.nc and "
                   "{0}/ebas_ozone_west_20240412-20240414.nc: 4; each of them keeps the value of the earlier file "
                   "(the files in the order of the dates in their names, then of their paths), and a time that a "
                   "file leaves missing takes the value of the next file that gives one"};
        out.push_back(l);
    }
    {
        Layout l{.name = "undated names"};
        l.obs = {{"ebas_ozone_network.nc", kAll, hours(0, 66), 0, 24}, {"ebas_ozone_nrt.nc", kAll, hours(24, 66), 0.5}};
        l.model = {kModel};
        l.obs_series = obs_days({0, 0.5, 0.5});
        out.push_back(l);
    }
    {
        Layout l{.name = "CSV files with empty cells", .obs_type = "castnet"};
        l.obs = {{"castnet_ozone_20240412-20240414.csv", kAll, hours(0, 66), 0, 24},
                 {"castnet_ozone_20240413.csv", kAll, hours(24, 42), 0.5},
                 {"castnet_ozone_20240414.csv", kAll, hours(48, 66), 0.5}};
        l.model = {kModel};
        l.obs_series = obs_days({0, 0.5, 0.5});
        out.push_back(l);
    }
    // A CSV file per time step, each the rows of the three stations at that
    // time: no file's times are taken for a failed decoding.
    {
        Layout l{.name = "CSV files of one time each", .obs_type = "castnet"};
        for (const int h : hours(0, 66)) {
            l.obs.push_back({fmt::format("castnet_ozone_202404{:02d}_{:02d}.csv", 12 + h / 24, h % 24), kAll, {h}});
        }
        l.model = {kModel};
        out.push_back(l);
    }
    // Within one file: a CSV row left empty before a row giving the same
    // station and hour a value (14 April), and a station listed twice in a
    // NetCDF file (AT0001's first entry ends after 12 April, its second
    // begins on 13 April): each station and time takes its first value
    // present, and the repeat is said once.
    {
        Layout l{.name = "CSV rows left empty before a row with the value", .obs_type = "castnet"};
        ObsFile f{"castnet_ozone_20240412-20240414.csv", kAll, hours(0, 66), 0, 48};
        f.refilled = true;
        l.obs = {f};
        l.model = {kModel};
        l.lines = {"WARNING: Observation file {0}/castnet_ozone_20240412-20240414.csv: 12 rows give the station and "
                   "time of an earlier row (first: station 'AT0001' at 2024-04-14 00:00:00); each station and time "
                   "takes the first value present in its rows"};
        out.push_back(l);
    }
    struct Twice {
        const char *name, *obs_type, *file, *said;
    };
    for (const Twice& t :
         {Twice{"a station listed twice in a NetCDF file", "ebas", "ebas_ozone_20240412-20240414.nc",
                "WARNING: Observation file {0}/ebas_ozone_20240412-20240414.nc: 1 station entry"},
          Twice{"a station twice in a GHOST month", "ghost-ebas", "sconco3_hourly.nc",
                "WARNING: Observation files of {0} (202404_sconco3): 1 station entry"}}) {
        Layout l{.name = t.name, .obs_type = t.obs_type};
        ObsFile f{t.file, {0, 1, 2, 0}, hours(0, 66)};
        f.entry_missing = {{24, 72}, {-1, -1}, {-1, -1}, {0, 24}};
        l.obs = {f};
        l.model = {kModel};
        l.lines = {std::string(t.said) +
                   " repeats the id of an earlier one (first: station 'AT0001' at positions 0 and 3); a station is "
                   "read at every position of its id, each time taking the first value present"};
        out.push_back(l);
    }
    // Integers without a _FillValue attribute: the cells never written hold
    // the type's default fill value, which is missing.
    for (const auto& [what, type] : {std::pair{"int64", NC_INT64}, std::pair{"uint64", NC_UINT64}}) {
        Layout l{.name = fmt::format("observations of {} written in part without _FillValue", what)};
        ObsFile f{"ebas_ozone_20240412-20240414.nc", kAll, hours(0, 66), 0, 24, Writer::netcdf4_part};
        f.type = type;
        l.obs = {f};
        l.obs.insert(l.obs.end(), day_files.begin(), day_files.end());
        l.model = {kModel};
        l.obs_series = obs_days({0, 0.5, 0.5});
        out.push_back(l);
    }
    // Without a _FillValue attribute: the cells never written hold the
    // type's default fill value, which is missing.
    {
        Layout l{.name = "observations written in part without _FillValue (classic)"};
        l.obs = {{"ebas_ozone_20240412-20240414.nc", kAll, hours(0, 66), 0, 24, Writer::classic_part}};
        l.obs.insert(l.obs.end(), day_files.begin(), day_files.end());
        l.model = {kModel};
        l.obs_series = obs_days({0, 0.5, 0.5});
        out.push_back(l);
    }
    // Each file holds 24 hours from its start; its last 12 are fill values
    // (the run had not written them): the next file gives them.
    {
        Layout l{.name = "model files of 00 and 12 UTC with fill tails"};
        l.obs = {kObs};
        for (int start = 0; start <= 60; start += 12) {
            l.model.push_back({fmt::format("exp1_202404{:02d}{:02d}_go3.nc", 12 + start / 24, start % 24),
                               hours(start, start + 18), 1, start + 12});
        }
        out.push_back(l);
    }
    // Forecasts of 48 hours from 00 UTC of each day, of scale 1, 2 and 3:
    // the first stopped after 13 April 06:00 (its later steps fill
    // values), so 13 April takes 00 and 06 UTC from it and 12 and 18 UTC
    // from the second; 14 April is the second's, which the third gives
    // again. Valid times with values in two files: 13 April 00 and 06 UTC,
    // 14 April's four.
    {
        Layout l{.name = "overlapping forecasts"};
        l.obs = {kObs};
        l.model = {{"exp1_2024041200_go3.nc", hours(0, 42), 1, 36},
                   {"exp1_2024041300_go3.nc", hours(24, 66), 2},
                   {"exp1_2024041400_go3.nc", hours(48, 66), 3}};
        l.model_series = model_days({1, 1, 2});
        // 13 April: (5 + 6) from the first, 2 * (7 + 8) from the second.
        for (const auto& s : kStations) l.model_series[{s.id, kDays[1]}] = {(5 + 6 + 14 + 16) / 4.0, 4};
        l.lines = {"WARNING: Experiment exp1: 6 valid times are given values by more than one file "
                   "(exp1_2024041200_go3.nc and exp1_2024041300_go3.nc, exp1_2024041300_go3.nc and "
                   "exp1_2024041400_go3.nc); each grid cell takes the value of the first file that gives one there, "
                   "for the station series, the matched records and the charts' time mean, so that a cell a file "
                   "leaves without a value takes it from the next file"};
        out.push_back(l);
    }
    // A forecast from 12 April that stopped after its first day: its file
    // holds the three days' steps, those not written without values (no
    // _FillValue attribute); the forecasts of 13 and 14 April give them.
    for (const auto& [what, writer, time_last] :
         {std::tuple{"netCDF-4", Writer::netcdf4_part, false}, std::tuple{"netCDF-4, time last", Writer::netcdf4_part, true},
          std::tuple{"netCDF-4 read by netCDF-C", Writer::netcdf_c_part, false},
          std::tuple{"classic", Writer::classic_part, false}}) {
        Layout l{.name = fmt::format("a model field written in part without _FillValue ({})", what)};
        l.obs = {kObs};
        l.model = {{"exp1_2024041200_go3.nc", hours(0, 66), 1, 24, writer, time_last},
                   {"exp1_2024041300_go3.nc", hours(24, 42)},
                   {"exp1_2024041400_go3.nc", hours(48, 66)}};
        out.push_back(l);
    }
    // Steps written in part, each cell taking its value from the first file
    // that holds one there. Files of 00 and 12 UTC holding 24 hours, whose
    // last 12 leave the east unwritten: the next file gives the east there,
    // and its west is the earlier file's (2 valid times for each of the 5
    // pairs of files). Every cell's mean is that of 1 .. 12.
    {
        Layout l{.name = "00 and 12 UTC files whose last 12 hours leave the east unwritten"};
        l.obs = {kObs};
        std::vector<std::string> pairs;
        for (int start = 0; start <= 60; start += 12) {
            l.model.push_back({fmt::format("exp1_202404{:02d}{:02d}_go3.nc", 12 + start / 24, start % 24),
                               hours(start, start + 18), 1, start + 12, Writer::zem, false, -1, Part::east});
            if (start > 0) pairs.push_back(l.model[l.model.size() - 2].name + " and " + l.model.back().name);
        }
        l.mean = {{0, {6.5, 6.5}}};
        l.lines = {"WARNING: Experiment exp1: 10 valid times are given values by more than one file (" +
                   zem::join(pairs, ", ") +
                   "); each grid cell takes the value of the first file that gives one there, for the station "
                   "series, the matched records and the charts' time mean, so that a cell a file leaves without a "
                   "value takes it from the next file"};
        out.push_back(l);
    }
    // A forecast from 12 April that left the west of 13 April unwritten;
    // the forecast of 13 April (of scale 2) gives it, its east being the
    // first's. FR0003 (west) takes 13 April from the second: 2 * (5 + 6 +
    // 7 + 8) / 4; the west's mean is (10 + 2 * 26 + 42) / 12.
    const std::string repeats_of_13_april =
        "WARNING: Experiment {0}: 4 valid times are given values by more than one file ({0}_2024041200_go3.nc and "
        "{0}_2024041300_go3.nc); each grid cell takes the value of the first file that gives one there, for the "
        "station series, the matched records and the charts' time mean, so that a cell a file leaves without a value "
        "takes it from the next file";
    {
        Layout l{.name = "a model file leaving the west of one day unwritten"};
        l.obs = {kObs};
        l.model = {{"exp1_2024041200_go3.nc", hours(0, 66), 1, 24, Writer::zem, false, 48, Part::west},
                   {"exp1_2024041300_go3.nc", hours(24, 42), 2}};
        l.model_series = model_days();
        for (std::size_t d = 0; d < kDays.size(); ++d) l.model_series[{"FR0003", kDays[d]}] = model_days({1, 2, 1}).at({"FR0003", kDays[d]});
        l.mean = {{0, {104.0 / 12, 6.5}}};
        l.lines = {fmt::format(fmt::runtime(repeats_of_13_april), "exp1")};
        out.push_back(l);
    }
    // On levels: the first file leaves the surface of 13 April unwritten
    // and writes its upper level; the second (scale 2) gives the whole day.
    // Every surface value of 13 April is the second's, whichever levels the
    // steps read and however many experiments there are; where the upper
    // level is read, it is the first's there (and the second's repeats it).
    for (const auto& [steps, experiments] :
         {std::pair<std::string, std::vector<std::string>>{"taylor", {"exp1"}},
          {"zonal,taylor", {"exp1"}},
          {"taylor", {"exp1", "exp2"}},
          {"zonal,taylor", {"exp1", "exp2"}}}) {
        Layout l{.name = fmt::format("a surface of one day unwritten below a written level ({}; {})", steps,
                                     zem::join(experiments, ", ")),
                 .steps = steps,
                 .experiments = experiments};
        l.obs = {kObs};
        l.model = {{"exp1_2024041200_go3.nc", hours(0, 66), 1, 24, Writer::zem, false, 48, Part::surface, true},
                   {"exp1_2024041300_go3.nc", hours(24, 42), 2, -1, Writer::zem, false, -1, Part::all, true}};
        l.model_series = model_days({1, 2, 1});
        l.mean = {{100000, {104.0 / 12, 104.0 / 12}}};
        std::vector<std::string> repeats;
        for (const auto& exp : experiments) repeats.push_back(fmt::format(fmt::runtime(repeats_of_13_april), exp));
        if (steps == "zonal,taylor") {
            l.mean[50000] = {6.5, 6.5};
            l.lines = repeats;
        } else {
            // Read file by file, on the surface alone: no value given twice.
            l.grid_lines = repeats;
        }
        out.push_back(l);
    }
    // A file matching the period, whose last day was never written, beside
    // day files (of scale 2): it is read first, and the day files give what
    // it lacks, 14 April (its other days stay its own). The mean is (10 +
    // 26 + 2 * 42) / 12.
    {
        Layout l{.name = "a file matching the period whose last day was never written, beside day files"};
        l.obs = {kObs};
        l.model = {{"exp1_20240412-20240414_go3.nc", hours(0, 66), 1, 48},
                   {"exp1_20240412_go3.nc", hours(0, 18), 2},
                   {"exp1_20240413_go3.nc", hours(24, 42), 2},
                   {"exp1_20240414_go3.nc", hours(48, 66), 2}};
        l.model_series = model_days({1, 1, 2});
        l.mean = {{0, {10, 10}}};
        l.lines = {"WARNING: Experiment exp1: exp1_20240412-20240414_go3.nc is read in place of the other files of the "
                   "period, but leaves it without values in part (no value after 2024-04-13 18:00); the files left "
                   "out for it are read after it, each giving only values it lacks: exp1_20240412_go3.nc, "
                   "exp1_20240413_go3.nc, exp1_20240414_go3.nc",
                   "WARNING: Experiment exp1: 8 valid times are given values by more than one file "
                   "(exp1_20240412-20240414_go3.nc and exp1_20240412_go3.nc, exp1_20240412-20240414_go3.nc and "
                   "exp1_20240413_go3.nc); each grid cell takes the value of the first file that gives one there, "
                   "for the station series, the matched records and the charts' time mean, so that a cell a file "
                   "leaves without a value takes it from the next file"};
        out.push_back(l);
    }
    // Two files named by the period's dates, each holding one half of the
    // grid at every step (the other half never written): the first by
    // name is read in place of the other, which gives what it lacks, the
    // west (FR0003), of scale 2, and no value twice. Cells missing at every
    // step alike are no mask of the field while another file may hold them.
    {
        Layout l{.name = "two files of the period's dates, each leaving the other's half of the grid unwritten"};
        l.obs = {kObs};
        l.model = {{"exp1_20240412-20240414_a_go3.nc", hours(0, 66), 1, 0, Writer::zem, false, -1, Part::west},
                   {"exp1_20240412-20240414_b_go3.nc", hours(0, 66), 2, 0, Writer::zem, false, -1, Part::east}};
        for (std::size_t d = 0; d < kDays.size(); ++d) {
            l.model_series[{"FR0003", kDays[d]}] = model_days({2, 2, 2}).at({"FR0003", kDays[d]});
        }
        l.mean = {{0, {13, 6.5}}};
        l.lines = {"WARNING: Experiment exp1: exp1_20240412-20240414_a_go3.nc is read in place of the other files of "
                   "the period, but leaves it without values in part (the same cells without a value at each of its "
                   "12 time steps in the period); the files left out for it are read after it, each giving only "
                   "values it lacks: exp1_20240412-20240414_b_go3.nc"};
        out.push_back(l);
    }
    return out;
}

// The charts' time mean of one experiment, per level (0 without levels):
// its values in the west and in the east when each half holds one value
// throughout, else NaN for that half.
std::map<double, std::pair<double, double>> mean_of(const Dataset& ds, const std::string& variable) {
    std::map<double, std::pair<double, double>> out;
    const Variable& v = ds[variable];
    const std::vector<double> x = v.to_doubles();
    const std::vector<double> lon = ds["lon"].to_doubles();
    const std::vector<double> levels = v.has_dim("plev") ? ds["plev"].to_doubles() : std::vector<double>{0};
    const std::size_t layer = x.size() / levels.size();
    for (std::size_t k = 0; k < levels.size(); ++k) {
        std::optional<double> west, east;
        bool west_one = true, east_one = true;
        for (std::size_t c = 0; c < layer; ++c) {
            const double value = x[k * layer + c];
            auto& half = lon[c % lon.size()] < 10 ? west : east;
            bool& one = lon[c % lon.size()] < 10 ? west_one : east_one;
            if (!half) half = value;
            else if (std::abs(*half - value) > 1e-9 * std::abs(value) || std::isnan(value)) one = false;
        }
        out[levels[k]] = {west && west_one ? *west : NAN, east && east_one ? *east : NAN};
    }
    return out;
}

}  // namespace

TEST(MissingValues, AMissingCellHidesNoValueOfAnotherFile) {
    const fs::path root = zem_test::scratch_dir("missing_values");
    std::size_t k = 0;
    for (const auto& layout : layouts()) {
        SCOPED_TRACE(layout.name);
        const fs::path dir = root / std::to_string(k++);
        const bool ghost = layout.obs_type == "ghost-ebas";
        const fs::path obs_dir = ghost ? dir / "obs" / "ghost" / "ebas" / "latest" / "202404"
                                       : dir / "obs" / layout.obs_type / "latest" / "2024";
        for (const auto& f : layout.obs) {
            if (layout.obs_type == "castnet") write_castnet(obs_dir, f);
            else if (ghost) write_ghost(obs_dir, f);
            else write_ebas(obs_dir, f);
        }
        for (const auto& exp : layout.experiments) {
            for (ModelFile f : layout.model) {
                f.name = exp + f.name.substr(4);
                write_model(dir / "mod" / exp, f);
            }
        }
        zem_test::write_station_file(dir / "stations.csv", kStations);
        for (const bool grid : {false, true}) {
            SCOPED_TRACE(grid ? "uniform time grid" : "the data's times");
            std::vector<std::string> lines;
            for (const auto& line : grid && layout.grid_lines ? *layout.grid_lines : layout.lines) {
                lines.push_back(fmt::format(fmt::runtime(line), obs_dir.string()));
            }
            const fs::path out = dir / (grid ? "grid" : "times");
            fs::remove_all(out);
            Value config = zem_test::archive_config(dir, {{"experiments", zem::join(layout.experiments, ",")},
                                                          {"exp_labels", zem::join(layout.experiments, ",")},
                                                          {"obs_type", layout.obs_type},
                                                          {"start_date", "2024-04-12"},
                                                          {"end_date", "2024-04-14"},
                                                          {"use_uniform_time_grid", grid},
                                                          {"save_matched_data", true},
                                                          {"processing_steps", layout.steps},
                                                          // One reading thread: the files are
                                                          // read in the run's own order.
                                                          {"max_workers", 1}});
            if (ghost) config["obs_dataset_type"] = "hourly";
            // The time mean each experiment's charts are drawn from.
            std::map<std::string, std::map<double, std::pair<double, double>>> means;
            auto& callees = zem::processing::testing::callees();
            const auto taylor = callees.plot_taylor_experiments;
            callees.plot_taylor_experiments = [&](const zem::taylor_charts::plot_taylor_experiments_args& a) {
                for (const auto& exp : layout.experiments) {
                    means[exp] = mean_of(a.datasets_mod_by_exp->at(exp).begin()->second, a.variable);
                }
                taylor(a);
            };
            const zem_test::WholeRun r = zem_test::whole_run(out, config);
            zem::processing::testing::reset_callees();
            zem::plot::testing::reset_style();
            for (const auto& exp : layout.experiments) {
                SCOPED_TRACE(exp);
                if (layout.mean.empty()) continue;
                ASSERT_TRUE(means.contains(exp)) << r.log;
                // Held in the catalogue's unit for O3.
                const double kg = zem::style::convert_units(std::vector<double>{1.0}, "ppb", "kg/kg", "O3")[0];
                for (const auto& [level, want] : layout.mean) {
                    SCOPED_TRACE(level);
                    ASSERT_TRUE(means[exp].contains(level));
                    EXPECT_NEAR(means[exp][level].first, want.first * kg, 1e-9 * want.first * kg);
                    EXPECT_NEAR(means[exp][level].second, want.second * kg, 1e-9 * want.second * kg);
                }
            }
            EXPECT_EQ(r.status, 0) << r.err << r.log;
            for (const auto& line : lines) {
                EXPECT_EQ(zem_test::lines_with(r.log, line), std::vector<std::string>{line}) << r.log;
            }
            EXPECT_EQ(zem_test::count_lines_with(r.log, "Time decoding may have failed"), 0u) << r.log;
            // Nothing else is said of files giving the same times, or of
            // repeats within a file.
            const auto of_repeats = [](const std::string& text) {
                std::size_t n = 0;
                for (const char* part : {"where an earlier file gives one", "given values by more than one file",
                                         "of an earlier row", "the id of an earlier one"}) {
                    n += zem_test::count_lines_with(text, part);
                }
                return n;
            };
            EXPECT_EQ(of_repeats(r.log), of_repeats(zem::join(lines, "\n"))) << r.log;
            const auto obs_series = zem_test::files_matching(out, "run_" + layout.obs_type + "_EU_O3_", ".csv");
            ASSERT_EQ(obs_series.size(), 1u);
            expect_dailies(dailies_of(obs_series[0], "O3"), layout.obs_series);
            // The stations and days with an observation.
            std::size_t observed = 0;
            Dailies want_pairs;
            for (const auto& [key, d] : layout.obs_series) {
                if (std::isnan(d.value)) continue;
                ++observed;
                want_pairs[key] = layout.model_series.at(key);
            }
            for (const auto& exp : layout.experiments) {
                SCOPED_TRACE(exp);
                const auto model_series = zem_test::files_matching(out, "_daily_mod_" + exp, ".csv");
                ASSERT_EQ(model_series.size(), 1u);
                expect_dailies(dailies_of(model_series[0], "O3"), layout.model_series);
                // The matched records of the model, and the pairs: every station
                // and day that has an observation.
                const auto matched = zem_test::files_matching(out, "_matched_" + exp, ".csv");
                ASSERT_EQ(matched.size(), 1u);
                expect_dailies(dailies_of(matched[0], "O3"), layout.model_series);
                const auto pairs = zem_test::files_matching(out, "_obs_mod_" + exp, ".csv");
                ASSERT_EQ(pairs.size(), 1u);
                const Dailies paired_obs = dailies_of(pairs[0], "O3_obs", "n_valid_obs");
                Dailies paired_model;
                for (const auto& [key, d] : dailies_of(pairs[0], "O3_mod", "n_valid_mod")) {
                    if (paired_obs.contains(key) && !std::isnan(paired_obs.at(key).value)) paired_model[key] = d;
                }
                expect_dailies(paired_model, want_pairs);
            }
            // The collocated file: one row per station and day, with both values.
            const auto collocated = zem_test::files_matching(out, "run_ifs_" + layout.obs_type + "_EU_O3_", ".csv");
            ASSERT_FALSE(collocated.empty());
            auto c = columns_of(collocated[0]);
            std::size_t both = 0;
            for (std::size_t i = 0; i < c["site_id"].size(); ++i) {
                std::size_t present = 0;
                for (const auto& [name, cells] : c) {
                    if (name.rfind("O3", 0) == 0 && !cells[i].empty() && cells[i] != "nan") ++present;
                }
                both += present >= 1 + layout.experiments.size();
            }
            EXPECT_EQ(both, observed) << zem_test::read_file(collocated[0]);
            // The statistics: over every station and day, observations and model.
            auto stats = zem_test::files_matching(out, "_stats", ".csv");
            std::erase_if(stats, [](const fs::path& f) { return f.filename().string().find("zonal") != std::string::npos; });
            ASSERT_EQ(stats.size(), 1u);
            auto st = columns_of(stats[0]);
            std::vector<std::string> sources = {"obs"};
            sources.insert(sources.end(), layout.experiments.begin(), layout.experiments.end());
            ASSERT_EQ(st["Experiment"], sources);
            EXPECT_EQ(st["Count"], std::vector<std::string>(sources.size(), std::to_string(observed)));
        }
    }
}

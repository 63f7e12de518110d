// Stations without ids through whole runs, each run once with the stations
// taken from the observation files and once with the station file that
// zem-gather-stations writes from the same archive: a station without an id
// at the place of a station with one is that station; a station listed
// twice at one place is one station; a variable that only numbers the
// stations of its file (from 1, or from 0 as floats or as integers with a
// fill value) names none, and those stations are told apart by their
// places; a station that moves between files stands where its first file
// places it; records without ids are stations of their own places, each
// with its own records only. Every station, place and value is worked out
// here from the files the test writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "run_tables.hpp"
#include "test_helpers.hpp"
#include "two_day_model.hpp"
#include "zem/base/config.hpp"
#include "zem/data/dataset.hpp"
#include "zem/data/netcdf/netcdf.hpp"
#include "zem/tools/gather_stations.hpp"
#include "zem_py_run.hpp"

namespace fs = std::filesystem;
using zem::Dataset;
using zem::Value;
using zem::Variable;

namespace {

constexpr int kDays = 3;  // 1 to 3 January 2024
constexpr double kNaN = NAN;

// One station of a file: its id (none: the file names none), its place and
// its value on each day (NaN: none that day), at every hour of the day or,
// with `hours` 2, at the even (`first_hour` 0) or odd (1) hours.
struct FileStation {
    std::optional<std::string> id;
    double lat, lon;
    std::vector<double> daily;
};

// How a file numbers its stations when it gives them no ids.
enum class Numbering { none, from_one_int, from_zero_float, from_zero_int16_fill };

void write_text(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

std::vector<double> hours_of_day(int day, int step, int first) {
    std::vector<double> out;
    for (int h = first; h < 24; h += step) out.push_back(day * 24 + h);
    return out;
}

// How a file gives its stations' places: one per station (in 64 or 32
// bits), at every time (latitude(station, time)), or one place for all
// (single values).
enum class Places { per_station, per_station_float32, at_every_time, single };

// The NetCDF network: stations along `station`, hourly over the days;
// `numbering` writes a `station` variable that numbers them.
void write_ebas(const fs::path& p, const std::vector<FileStation>& stations, Numbering numbering = Numbering::none,
                Places places = Places::per_station) {
    Dataset ds;
    std::vector<double> hours;
    for (int d = 0; d < kDays; ++d) {
        for (double h : hours_of_day(d, 1, 0)) hours.push_back(h);
    }
    ds.set_coord("time", Variable("time", hours, Value{{"units", "hours since 2024-01-01 00:00:00"}}));
    std::vector<zem::OptString> ids;
    std::vector<double> lats, lons;
    std::vector<float> values;
    bool any_id = false;
    for (const auto& s : stations) {
        ids.emplace_back(s.id);
        any_id = any_id || s.id.has_value();
        lats.push_back(s.lat);
        lons.push_back(s.lon);
        for (int d = 0; d < kDays; ++d) values.insert(values.end(), 24, static_cast<float>(s.daily[d]));
    }
    const std::size_t n = stations.size();
    if (any_id) ds.set_data_var("site_id", Variable("station", ids));
    switch (numbering) {
        case Numbering::none: break;
        case Numbering::from_one_int: {
            std::vector<std::int64_t> k;
            for (std::size_t i = 0; i < n; ++i) k.push_back(static_cast<std::int64_t>(i + 1));
            ds.set_coord("station", Variable("station", k));
            break;
        }
        case Numbering::from_zero_float: {
            std::vector<double> k;
            for (std::size_t i = 0; i < n; ++i) k.push_back(static_cast<double>(i));
            ds.set_coord("station", Variable("station", k));
            break;
        }
        case Numbering::from_zero_int16_fill: {
            std::vector<std::int64_t> k;
            for (std::size_t i = 0; i < n; ++i) k.push_back(static_cast<std::int64_t>(i));
            Variable v("station", k);
            v.encoding["dtype"] = "int16";
            v.encoding["_FillValue"] = -999;
            ds.set_coord("station", std::move(v));
            break;
        }
    }
    if (places == Places::per_station || places == Places::per_station_float32) {
        Variable lat("station", lats, Value{{"units", "degrees_north"}});
        Variable lon("station", lons, Value{{"units", "degrees_east"}});
        if (places == Places::per_station_float32) lat.encoding["dtype"] = lon.encoding["dtype"] = "float32";
        ds.set_data_var("latitude", std::move(lat));
        ds.set_data_var("longitude", std::move(lon));
        ds.set_coords({"latitude", "longitude"});
    } else if (places == Places::single) {
        ds.set_data_var("latitude", Variable({}, {}, std::vector<double>{lats.front()}, Value{{"units", "degrees_north"}}));
        ds.set_data_var("longitude", Variable({}, {}, std::vector<double>{lons.front()}, Value{{"units", "degrees_east"}}));
    } else {
        std::vector<double> lat_t, lon_t;
        for (std::size_t k = 0; k < n; ++k) {
            lat_t.insert(lat_t.end(), hours.size(), lats[k]);
            lon_t.insert(lon_t.end(), hours.size(), lons[k]);
        }
        ds.set_data_var("latitude", Variable({"station", "time"}, {n, hours.size()}, lat_t, Value{{"units", "degrees_north"}}));
        ds.set_data_var("longitude", Variable({"station", "time"}, {n, hours.size()}, lon_t, Value{{"units", "degrees_east"}}));
    }
    ds.set_data_var("ozone", Variable({"station", "time"}, {n, hours.size()}, values, Value{{"units", "ppb"}}));
    fs::create_directories(p.parent_path());
    zem::write_netcdf(ds, p.string());
}

// The GHOST network's month: daily values, no station_reference.
void write_ghost(const fs::path& p, const std::vector<FileStation>& stations) {
    Dataset ds;
    std::vector<double> days;
    for (int d = 0; d < kDays; ++d) days.push_back(d);
    ds.set_coord("time", Variable("time", days, Value{{"units", "days since 2024-01-01 00:00:00"}}));
    std::vector<double> lats, lons, values;
    for (const auto& s : stations) {
        lats.push_back(s.lat);
        lons.push_back(s.lon);
        values.insert(values.end(), s.daily.begin(), s.daily.end());
    }
    ds.set_coord("latitude", Variable("station", lats, Value{{"units", "degrees_north"}}));
    ds.set_coord("longitude", Variable("station", lons, Value{{"units", "degrees_east"}}));
    ds.set_data_var("sconco3", Variable({"station", "time"}, {stations.size(), static_cast<std::size_t>(kDays)}, values,
                                        Value{{"units", "nmol mol-1"}}));
    fs::create_directories(p.parent_path());
    zem::write_netcdf(ds, p.string());
}

// Point records along `dim` (time, place and value each, and the id when a
// station has one, blank for those without): each station's records at
// every `step`-th hour from `first` (its index in `stations` when step is
// 2), one record a time.
void write_records_nc(const fs::path& p, const std::vector<FileStation>& stations, int step,
                      const std::string& dim = "obs", bool latest_first = false) {
    std::vector<double> times, lats, lons, values;
    std::vector<zem::OptString> ids;
    bool any_id = false;
    for (int d = 0; d < kDays; ++d) {
        for (int h = 0; h < 24; ++h) {
            const FileStation& s = stations[static_cast<std::size_t>(h % step)];
            times.push_back(d * 24 + h);
            lats.push_back(s.lat);
            lons.push_back(s.lon);
            values.push_back(s.daily[d]);
            ids.emplace_back(s.id.value_or(""));
            any_id = any_id || s.id.has_value();
        }
    }
    if (latest_first) {
        for (auto* v : {&times, &lats, &lons, &values}) std::reverse(v->begin(), v->end());
        std::reverse(ids.begin(), ids.end());
    }
    Dataset ds;
    ds.set_coord("time", Variable(dim, times, Value{{"units", "hours since 2024-01-01 00:00:00"}}));
    ds.set_coord("latitude", Variable(dim, lats, Value{{"units", "degrees_north"}}));
    ds.set_coord("longitude", Variable(dim, lons, Value{{"units", "degrees_east"}}));
    if (any_id) ds.set_data_var("site_id", Variable(dim, ids));
    ds.set_data_var("ozone", Variable(dim, values, Value{{"units", "ppb"}}));
    fs::create_directories(p.parent_path());
    zem::write_netcdf(ds, p.string());
}

// The CSV network (castnet): a row per record; the SITE_ID column only
// when a station has an id. As write_records_nc, each station at every
// `step`-th hour.
void write_castnet(const fs::path& p, const std::vector<FileStation>& stations, int step) {
    bool any_id = false;
    for (const auto& s : stations) any_id = any_id || s.id.has_value();
    std::string text = any_id ? "SITE_ID,DATEON,LATITUDE,LONGITUDE,OZONE\n" : "DATEON,LATITUDE,LONGITUDE,OZONE\n";
    for (int d = 0; d < kDays; ++d) {
        for (int h = 0; h < 24; ++h) {
            for (std::size_t k = 0; k < stations.size(); ++k) {
                if (step > 1 && static_cast<std::size_t>(h % step) != k) continue;
                const FileStation& s = stations[k];
                if (std::isnan(s.daily[d])) continue;
                if (any_id) text += s.id.value_or("") + ",";
                text += fmt::format("01/0{}/2024 {:02d}:00:00,{},{},{}\n", d + 1, h, s.lat, s.lon, s.daily[d]);
            }
        }
    }
    write_text(p, text);
}

// What a run gives a station: its id (none: any, one zem made) and its
// daily values (NaN: none).
struct Want {
    std::optional<std::string> id;
    double lat, lon;
    std::vector<double> daily;
    // A station outside the region: whether a run lists it is the region's
    // rule, not the readers'; when listed, it holds its own values, and no
    // station file written by hand lists it.
    bool outside_region = false;
};

// Where a run takes its stations from: the observations, a station file
// written by hand (listing the stations wanted inside the region, a blank
// id for one without), or the station file the builder writes.
enum class StationSource { observations, written, builder };

struct Case {
    std::string what;
    std::string network;  // obs_type of the run
    std::function<void(const fs::path& obs)> write;
    std::vector<Want> want;
    // The station sources the case is run under (none: every one).
    std::vector<StationSource> sources = {};
    // What the run's log says of the case (none: nothing asked).
    std::string says = {};
};

std::string place_key(double lat, double lon) { return fmt::format("{:.4f},{:.4f}", lat, lon < 0 ? lon + 360 : lon); }

// The run's observation series, by place and id: day -> value.
std::map<std::pair<std::string, std::string>, std::map<int, double>> series_by_place(const fs::path& out,
                                                                                     const std::string& network) {
    std::map<std::pair<std::string, std::string>, std::map<int, double>> got;
    // The observations' series (a comparing run writes the model's beside it).
    auto files = zem_test::files_matching(out, fmt::format("run_{}_EU_O3_", network), ".csv");
    std::erase_if(files, [](const fs::path& f) { return !f.filename().string().ends_with("_daily.csv"); });
    if (files.size() != 1) {
        ADD_FAILURE() << files.size() << " station series files under " << out;
        return got;
    }
    auto c = zem_test::columns_of(files.front());
    for (const char* col : {"site_id", "time", "lat", "lon", "O3"}) {
        if (!c.contains(col)) {
            ADD_FAILURE() << files.front() << " has no column " << col;
            return got;
        }
    }
    for (std::size_t i = 0; i < c["time"].size(); ++i) {
        auto& values = got[{place_key(std::stod(c["lat"][i]), std::stod(c["lon"][i])), c["site_id"][i]}];
        const std::string& cell = c["O3"][i];
        if (cell.empty() || cell == "nan") continue;
        values[std::stoi(c["time"][i].substr(8, 2)) - 1] = std::stod(cell);
    }
    return got;
}

// zem-gather-stations on the archive's network over the run's region,
// writing `file`.
int gather(const fs::path& obs, const std::string& network, const fs::path& file, std::string& err_text) {
    const bool ghost = network.rfind("ghost", 0) == 0;
    std::vector<std::string> args = {"zem-gather-stations",
                                     "--obs-path",
                                     (ghost ? obs / "ghost" : obs).string(),
                                     "--obs-type",
                                     network,
                                     "--obs-version",
                                     "latest",
                                     "--region",
                                     "EU",
                                     "--output",
                                     file.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    std::ostringstream out, err;
    const int status =
        zem::gather_stations::run_gather_stations(static_cast<int>(argv.size()), argv.data(), out, err);
    err_text = err.str();
    return status;
}

std::vector<double> days(double d1, double d2, double d3) { return {d1, d2, d3}; }

// The model of the runs that compare (check_run's `compared`): exp1's
// field on 1 to 3 January every 6 hours, its value that of the grid's
// longitude nearest the station (zem_test::two_day_model_value, a grid of
// 5 degrees from 0 to 15 E; no station of these cases lies half way).
void write_three_day_model(const fs::path& mod) {
    std::vector<double> hours;
    for (int h = 0; h < kDays * 24; h += 6) hours.push_back(h);
    zem_test::write_two_day_model(mod, "exp1", "go3", "ppb", 1, hours);
    fs::rename(mod / "exp1" / "exp1_20240101-20240102_go3.nc", mod / "exp1" / "exp1_20240101-20240103_go3.nc");
}

double model_at(double lon) { return zem_test::two_day_model_value(5.0 * std::round(lon / 5.0)); }

std::string day_text(int d) { return fmt::format("2024-01-0{}", d + 1); }

// The tables of a run that compares exp1 with the observations hold each
// station's own values (`ids`: the id the run gave each wanted station,
// empty where it gave none): the collocated file's observations and
// model values, the pair table's pairs, the bias table's bias of each
// station and the statistics table's mean bias.
void check_compared(const Case& c, const fs::path& out, const std::vector<std::string>& ids, const std::string& log) {
    // The model at every station every day; the observations and the
    // pairs where the station measured.
    zem_test::Values obs, model;
    std::map<std::string, std::pair<double, double>> bias_of;  // id -> (sum, count)
    double bias_sum = 0, pairs = 0;
    for (std::size_t n = 0; n < c.want.size(); ++n) {
        if (ids[n].empty()) continue;
        for (int d = 0; d < kDays; ++d) {
            const double m = model_at(c.want[n].lon);
            model[{ids[n], day_text(d)}] = m;
            if (std::isnan(c.want[n].daily[d])) continue;
            obs[{ids[n], day_text(d)}] = c.want[n].daily[d];
            bias_of[ids[n]].first += m - c.want[n].daily[d];
            bias_of[ids[n]].second += 1;
            bias_sum += m - c.want[n].daily[d];
            pairs += 1;
        }
    }
    const fs::path collocated = zem_test::only_file(out, fmt::format("_daily_{}_exp1.csv", c.network));
    zem_test::expect_values(zem_test::values_of(collocated, "O3_obs"), obs, "collocated O3_obs");
    const zem_test::Values collocated_model = zem_test::values_of(collocated, "O3_exp1");
    for (const auto& [key, m] : model) {
        SCOPED_TRACE("collocated O3_exp1 " + key.first + " " + key.second);
        ASSERT_TRUE(collocated_model.contains(key));
        EXPECT_NEAR(collocated_model.at(key), m, 1e-4);
    }
    // The matched records: the observations' and the model's, each day of
    // a wanted station (the model's every day, the observations' where
    // measured).
    zem_test::expect_values(zem_test::values_of(zem_test::only_file(out, "_daily_matched_obs"), "O3"), obs,
                            "matched observations");
    const zem_test::Values matched_model = zem_test::values_of(zem_test::only_file(out, "_daily_matched_exp1"), "O3");
    for (const auto& [key, m] : matched_model) {
        SCOPED_TRACE("matched exp1 " + key.first + " " + key.second);
        ASSERT_TRUE(model.contains(key));
        EXPECT_NEAR(m, model.at(key), 1e-4);
    }
    // The Taylor diagram's pairs and bias: those of the tables.
    EXPECT_NE(log.find(fmt::format("[exp1] Taylor statistics: N={},", static_cast<int>(pairs))), std::string::npos)
        << log;
    if (pairs > 0) {
        EXPECT_NE(log.find(fmt::format(", Bias={:.4f},", bias_sum / pairs)), std::string::npos) << log;
    }
    const fs::path pair_table = zem_test::only_file(out, "_daily_obs_mod_exp1");
    zem_test::expect_values(zem_test::values_of(pair_table, "O3_obs"), obs, "pair table O3_obs");
    // The model beside every observation, and at a wanted station alone
    // (the rows of the days a station's series leaves missing too, where
    // its file gives them).
    const zem_test::Values paired_model = zem_test::values_of(pair_table, "O3_mod");
    for (const auto& [key, v] : obs) EXPECT_TRUE(paired_model.contains(key)) << "pair table O3_mod " << key.first << " " << key.second;
    for (const auto& [key, m] : paired_model) {
        SCOPED_TRACE("pair table O3_mod " + key.first + " " + key.second);
        ASSERT_TRUE(model.contains(key));
        EXPECT_NEAR(m, model.at(key), 1e-4);
    }
    const auto bias = zem_test::columns_of(zem_test::only_file(out, "_daily_bias_exp1"));
    const std::string id = zem_test::id_column(bias);
    ASSERT_TRUE(bias.contains("bias") && bias.contains(id));
    std::map<std::string, double> got_bias;
    // (a listed station without a pair is a row without a bias)
    for (std::size_t i = 0; i < bias.at("bias").size(); ++i) {
        const double b = zem_test::number(bias.at("bias")[i]);
        if (!std::isnan(b)) got_bias[bias.at(id)[i]] = b;
    }
    EXPECT_EQ(got_bias.size(), bias_of.size());
    for (const auto& [station, sum] : bias_of) {
        SCOPED_TRACE("bias table " + station);
        ASSERT_TRUE(got_bias.contains(station));
        EXPECT_NEAR(got_bias.at(station), sum.first / sum.second, 1e-4);
    }
    const auto stats = zem_test::columns_of(zem_test::only_file(out, "_exp1_stats"));
    bool found = false;
    for (std::size_t i = 0; i < stats.at("Experiment").size(); ++i) {
        if (stats.at("Experiment")[i] != "exp1") continue;
        found = true;
        EXPECT_NEAR(zem_test::number(stats.at("MB")[i]), bias_sum / pairs, 1e-3) << "statistics row " << i;
    }
    EXPECT_TRUE(found) << "no statistics row of exp1";
}

// The run on the archive of `c`, its stations from `source`, gives each
// station its place, id and values, and no other station; `compared`: the
// run compares exp1 (write_three_day_model) with them, and every table of
// the comparison holds each station's own values (check_compared); a
// comparison pairs the stations of a station file, so a run on the
// observations' own stations compares nothing.
void check_run(const Case& c, const fs::path& archive, StationSource source, bool compare = false) {
    const bool compared = compare && source != StationSource::observations;
    const fs::path out = archive / fmt::format("stations{}", static_cast<int>(source));
    Value config = zem_test::archive_config(archive, {{"start_date", "2024-01-01"},
                                                      {"end_date", "2024-01-03"},
                                                      {"obs_type", c.network},
                                                      {"use_mod", compared},
                                                      {"use_collocation", compared},
                                                      {"show_station_timeseries_com", compared},
                                                      {"show_station_timeseries_obs", true}});
    if (compared) {
        write_three_day_model(archive / "mod");
        config["save_matched_data"] = true;
        config["processing_steps"] = "bias_map,taylor";
    }
    if (source == StationSource::builder) {
        std::string err;
        ASSERT_EQ(gather(archive / "obs", c.network, archive / "stations.csv", err), 0) << err;
    } else if (source == StationSource::written) {
        std::string text = "# Site ID, Site Name, Latitude, Longitude, Altitude (m)\n";
        for (const Want& w : c.want) {
            if (!w.outside_region) text += fmt::format("{},,{},{},0\n", w.id.value_or(""), w.lat, w.lon);
        }
        write_text(archive / "written.csv", text);
        config["station_file"] = (archive / "written.csv").string();
    } else {
        config.erase("station_file");
        config["use_station_file"] = false;
    }
    const zem_test::WholeRun run = zem_test::whole_run(out, config);
    EXPECT_EQ(run.status, 0) << run.err << run.log;
    if (!c.says.empty()) EXPECT_NE(run.log.find(c.says), std::string::npos) << run.log;
    // One observation file repeats no value of another.
    std::size_t files = 0;
    for (const auto& e : fs::recursive_directory_iterator(archive / "obs")) files += e.is_regular_file() ? 1 : 0;
    if (files == 1) EXPECT_EQ(run.log.find("where an earlier file gives one"), std::string::npos) << run.log;
    auto got = series_by_place(out, c.network);
    std::vector<std::string> ids;  // the id the run gave each wanted station
    for (const Want& w : c.want) {
        ids.emplace_back();
        const std::string key = place_key(w.lat, w.lon);
        SCOPED_TRACE(key);
        std::map<int, double> want_values;
        for (int d = 0; d < kDays; ++d) {
            if (!std::isnan(w.daily[d])) want_values[d] = w.daily[d];
        }
        auto it = got.lower_bound({key, ""});
        if (w.id) {
            it = got.find({key, *w.id});
        } else {
            // Of stations without an id a hair apart (one key here), the
            // one that holds the wanted values, else the first.
            for (auto same = it; same != got.end() && same->first.first == key; ++same) {
                if (same->second == want_values) {
                    it = same;
                    break;
                }
            }
        }
        if (it == got.end() || it->first.first != key) {
            // A station that holds no value of its own writes no series.
            const bool none = std::all_of(w.daily.begin(), w.daily.end(), [](double v) { return std::isnan(v); });
            if (!w.outside_region && !none) ADD_FAILURE() << "no station at " << key << "\n" << run.log;
            continue;
        }
        EXPECT_EQ(it->second, want_values) << it->first.second;
        ids.back() = it->first.second;
        got.erase(it);
    }
    // No other station.
    for (const auto& [where, values] : got) ADD_FAILURE() << "a station not wanted: " << where.first << " " << where.second;
    if (compared) check_compared(c, out, ids, run.log);
}

// Each case written to an archive of its own under `dir` and run under
// each of its station sources (none given: every one).
void run_cases(const fs::path& dir, const std::vector<Case>& cases, bool compare = false) {
    for (std::size_t n = 0; n < cases.size(); ++n) {
        const Case& c = cases[n];
        const fs::path archive = dir / fmt::format("case{}", n);
        c.write(archive / "obs");
        const std::vector<StationSource> sources =
            c.sources.empty() ? std::vector<StationSource>{StationSource::observations, StationSource::written,
                                                           StationSource::builder}
                              : c.sources;
        for (const StationSource source : sources) {
            SCOPED_TRACE(c.what + (source == StationSource::builder   ? ", the builder's station file"
                                   : source == StationSource::written ? ", a station file"
                                                                      : ", the observations' stations"));
            check_run(c, archive, source, compare);
        }
    }
}

}  // namespace

TEST(StationsWithoutIdsRun, EachStationKeepsItsOwnValuesWithAndWithoutTheBuildersStationFile) {
    const fs::path dir = zem_test::scratch_dir("stations_without_ids_run");
    const fs::path ebas = fs::path("ebas") / "latest" / "2024";
    const fs::path castnet = fs::path("castnet") / "latest" / "2024";
    std::vector<Case> cases;

    // A station without an id (file a) at the place of ES0099 (file b, the
    // second day only): one station, ES0099, each day the first value
    // present in its files (file a is first: its name's date is earlier).
    const std::vector<FileStation> without_id = {{std::nullopt, 41.1, -4.1, days(21, 22, 23)}};
    const std::vector<FileStation> with_id = {{"ES0099", 41.1, -4.1, days(kNaN, 25, kNaN)}};
    const std::vector<Want> es0099 = {{"ES0099", 41.1, -4.1, days(21, 22, 23)}};
    cases.push_back({"a station without an id at the place of an id, NetCDF", "ebas",
                     [&](const fs::path& obs) {
                         write_ebas(obs / ebas / "ebas_ozone_20240101.nc", without_id);
                         write_ebas(obs / ebas / "ebas_ozone_20240102.nc", with_id);
                     },
                     es0099});
    cases.push_back({"a station without an id at the place of an id, CSV", "castnet",
                     [&](const fs::path& obs) {
                         write_castnet(obs / castnet / "castnet_ozone_20240101.csv", without_id, 1);
                         write_castnet(obs / castnet / "castnet_ozone_20240102.csv", with_id, 1);
                     },
                     es0099});

    // One station listed twice at one place in a file without ids: its
    // first entry gives the first day alone, its second every day; the
    // first entry's value counts where both give one, and its 50 (the
    // first day: one daily value in GHOST, 24 hourly in NetCDF) left out is
    // said.
    const std::vector<FileStation> twice = {{std::nullopt, 45.0, 7.5, days(10, kNaN, kNaN)},
                                            {std::nullopt, 45.0, 7.5, days(50, 12, 13)}};
    const std::vector<Want> one_station = {{std::nullopt, 45.0, 7.5, days(10, 12, 13)}};
    cases.push_back({"a station listed twice at one place, GHOST", "ghost-ebas",
                     [&](const fs::path& obs) {
                         write_ghost(obs / "ghost" / "ebas" / "latest" / "202401" / "sconco3_daily.nc", twice);
                     },
                     one_station,
                     {},
                     "sconco3_daily.nc: 1 value left out where entries of one station give values at the same time: "
                     "a station without an id at 45.000000, 7.500000 (entries 0, 1): 1 value left out, first at "
                     "2024-01-01 00:00:00;"});
    cases.push_back({"a station listed twice at one place, NetCDF", "ebas",
                     [&](const fs::path& obs) { write_ebas(obs / ebas / "ebas_ozone_20240101.nc", twice); },
                     one_station,
                     {},
                     "ebas_ozone_20240101.nc: 24 values left out where entries of one station give values at the "
                     "same time: a station without an id at 45.000000, 7.500000 (entries 0, 1): 24 values left out, "
                     "first at 2024-01-01 00:00:00, 2024-01-01 01:00:00, 2024-01-01 02:00:00;"});

    // Two files each numbering their two stations, at four places: four
    // stations, each with its own values.
    const std::vector<FileStation> first_file = {{std::nullopt, 40.0, 0.0, days(11, 11, 11)},
                                                 {std::nullopt, 42.0, 2.0, days(12, 12, 12)}};
    const std::vector<FileStation> second_file = {{std::nullopt, 50.0, 10.0, days(21, 21, 21)},
                                                  {std::nullopt, 52.0, 12.0, days(22, 22, 22)}};
    std::vector<Want> four;
    for (const auto* f : {&first_file, &second_file}) {
        for (const auto& s : *f) four.push_back({std::nullopt, s.lat, s.lon, s.daily});
    }
    for (const auto& [numbering, what] : std::vector<std::pair<Numbering, std::string>>{
             {Numbering::from_one_int, "1..N"},
             {Numbering::from_zero_float, "0..N-1 as float64"},
             {Numbering::from_zero_int16_fill, "0..N-1 as int16 with _FillValue"}}) {
        const Numbering n = numbering;
        cases.push_back({"two files numbering their stations " + what, "ebas",
                         [&, n](const fs::path& obs) {
                             write_ebas(obs / ebas / "ebas_ozone_20240101.nc", first_file, n);
                             write_ebas(obs / ebas / "ebas_ozone_20240102.nc", second_file, n);
                         },
                         four});
    }

    // A station that moves slightly between files: it stands where its
    // first file places it, with the values of both.
    cases.push_back({"a station that moves between files", "ebas",
                     [&](const fs::path& obs) {
                         write_ebas(obs / ebas / "ebas_ozone_20240101.nc",
                                    {{"IT0001", 45.502, 7.0, days(31, kNaN, kNaN)}});
                         write_ebas(obs / ebas / "ebas_ozone_20240102.nc",
                                    {{"IT0001", 45.498, 7.0, days(kNaN, 32, 33)}});
                     },
                     {{"IT0001", 45.502, 7.0, days(31, 32, 33)}}});

    // Records without ids of two stations 0.3 degrees apart (within the
    // matching radius), one at the even hours and one at the odd: each
    // keeps its own records.
    const std::vector<FileStation> alternate = {{std::nullopt, 45.0, 7.0, days(10, 11, 12)},
                                                {std::nullopt, 45.3, 7.0, days(30, 31, 32)}};
    const std::vector<Want> two = {{std::nullopt, 45.0, 7.0, days(10, 11, 12)},
                                   {std::nullopt, 45.3, 7.0, days(30, 31, 32)}};
    cases.push_back({"records of two stations without ids at alternate hours, NetCDF", "ebas",
                     [&](const fs::path& obs) { write_records_nc(obs / ebas / "ebas_ozone_20240101.nc", alternate, 2); },
                     two});
    cases.push_back({"records of two stations without ids at alternate hours, CSV", "castnet",
                     [&](const fs::path& obs) {
                         write_castnet(obs / castnet / "castnet_ozone_20240101.csv", alternate, 2);
                     },
                     two});

    // Places given at every time (latitude(station, time)) of two stations
    // without ids: each keeps its own values.
    const std::vector<FileStation> two_placed = {{std::nullopt, 46.0, 8.0, days(41, 42, 43)},
                                                 {std::nullopt, 47.0, 9.0, days(51, 52, 53)}};
    cases.push_back({"places at every time, stations without ids", "ebas",
                     [&](const fs::path& obs) {
                         write_ebas(obs / ebas / "ebas_ozone_20240101.nc", two_placed, Numbering::none,
                                    Places::at_every_time);
                     },
                     {{std::nullopt, 46.0, 8.0, days(41, 42, 43)}, {std::nullopt, 47.0, 9.0, days(51, 52, 53)}}});
    cases.push_back({"places at every time, stations with ids", "ebas",
                     [&](const fs::path& obs) {
                         write_ebas(obs / ebas / "ebas_ozone_20240101.nc",
                                    {{"CH01", 46.0, 8.0, days(41, 42, 43)}, {"CH02", 47.0, 9.0, days(51, 52, 53)}},
                                    Numbering::none, Places::at_every_time);
                     },
                     {{"CH01", 46.0, 8.0, days(41, 42, 43)}, {"CH02", 47.0, 9.0, days(51, 52, 53)}}});
    // One place, given as single values, beside two ids: two stations at
    // that place, each with its own values.
    cases.push_back({"a single place beside two ids", "ebas",
                     [&](const fs::path& obs) {
                         write_ebas(obs / ebas / "ebas_ozone_20240101.nc",
                                    {{"CH01", 46.0, 8.0, days(41, 42, 43)}, {"CH02", 46.0, 8.0, days(51, 52, 53)}},
                                    Numbering::none, Places::single);
                     },
                     {{"CH01", 46.0, 8.0, days(41, 42, 43)}, {"CH02", 46.0, 8.0, days(51, 52, 53)}}});

    // A blank id at the place of an id in the same file, along the stations
    // and along records: its values are that station's.
    cases.push_back({"a blank id at the place of an id in the same file", "ebas",
                     [&](const fs::path& obs) {
                         write_ebas(obs / ebas / "ebas_ozone_20240101.nc",
                                    {{"FR01", 44.0, 4.0, days(61, kNaN, 63)}, {std::nullopt, 44.0, 4.0, days(kNaN, 62, kNaN)}});
                     },
                     {{"FR01", 44.0, 4.0, days(61, 62, 63)}}});
    cases.push_back({"a blank id at the place of an id along record", "ebas",
                     [&](const fs::path& obs) {
                         write_records_nc(obs / ebas / "ebas_ozone_20240101.nc",
                                          {{"FR01", 44.0, 4.0, days(61, kNaN, kNaN)},
                                           {std::nullopt, 44.0, 4.0, days(kNaN, 62, 63)}},
                                          2, "record");
                     },
                     {{"FR01", 44.0, 4.0, days(61, 62, 63)}}});
    // A station with an id that moves 2 degrees, then a file without an id
    // at its new place: that file's values are the station's.
    cases.push_back({"a file without an id at the place a station moved to", "ebas",
                     [&](const fs::path& obs) {
                         write_ebas(obs / ebas / "ebas_ozone_20240101.nc", {{"DE01", 50.0, 8.0, days(71, kNaN, kNaN)}});
                         write_ebas(obs / ebas / "ebas_ozone_20240102.nc", {{"DE01", 52.0, 8.0, days(kNaN, 72, kNaN)}});
                         write_ebas(obs / ebas / "ebas_ozone_20240103.nc",
                                    {{std::nullopt, 52.0, 8.0, days(kNaN, kNaN, 73)}});
                     },
                     {{"DE01", 50.0, 8.0, days(71, 72, 73)}}});

    // A CSV row with an empty SITE_ID at the place of an id is that
    // station's; one where no station with an id stands is a station of its
    // own place.
    cases.push_back({"an empty SITE_ID at the place of an id and at a place of its own, CSV", "castnet",
                     [&](const fs::path& obs) {
                         write_castnet(obs / castnet / "castnet_ozone_20240101.csv",
                                       {{"FR01", 44.0, 4.0, days(61, kNaN, 63)},
                                        {std::nullopt, 44.0, 4.0, days(kNaN, 62, kNaN)},
                                        {std::nullopt, 45.0, 5.0, days(81, 82, 83)}},
                                       1);
                     },
                     {{"FR01", 44.0, 4.0, days(61, 62, 63)}, {std::nullopt, 45.0, 5.0, days(81, 82, 83)}}});
    // A file without an id dated before the station with an id moves to its
    // place: that file's values are the station's too, each time taking the
    // value of the earlier file (the file without an id gives 74 on the
    // third day, the station's own file of that day 73).
    const auto moved_later = [&](const std::string& network, const auto& write) {
        cases.push_back({"a file without an id before a station with an id moves to its place, " + network, network,
                         [&, write](const fs::path& obs) {
                             write(obs, 1, std::vector<FileStation>{{"DE01", 50.0, 8.0, days(71, kNaN, kNaN)}});
                             write(obs, 2, std::vector<FileStation>{{std::nullopt, 52.0, 8.0, days(kNaN, 72, 74)}});
                             write(obs, 3, std::vector<FileStation>{{"DE01", 52.0, 8.0, days(kNaN, kNaN, 73)}});
                         },
                         {{"DE01", 50.0, 8.0, days(71, 72, 74)}}});
    };
    moved_later("ebas", [ebas](const fs::path& obs, int day, const std::vector<FileStation>& s) {
        write_ebas(obs / ebas / fmt::format("ebas_ozone_2024010{}.nc", day), s);
    });
    moved_later("castnet", [castnet](const fs::path& obs, int day, const std::vector<FileStation>& s) {
        write_castnet(obs / castnet / fmt::format("castnet_ozone_2024010{}.csv", day), s, 1);
    });
    // A station with an id that moves into the region (35 N is its edge):
    // what it measured outside counts nowhere, though its file holds a
    // station inside, and nor does a record without an id at that outside
    // place later.
    cases.push_back({"a station with an id measured outside the region, then inside", "ebas",
                     [&](const fs::path& obs) {
                         write_ebas(obs / ebas / "ebas_ozone_20240101.nc",
                                    {{"DE02", 34.8, 10.0, days(41, kNaN, kNaN)}, {"FR02", 45.0, 5.0, days(51, 52, 53)}});
                         write_ebas(obs / ebas / "ebas_ozone_20240102.nc",
                                    {{"DE02", 50.0, 10.0, days(kNaN, 42, kNaN)},
                                     {std::nullopt, 34.8, 10.0, days(kNaN, kNaN, 44)}});
                     },
                     {{"DE02", 50.0, 10.0, days(kNaN, 42, kNaN)},
                      {"FR02", 45.0, 5.0, days(51, 52, 53)},
                      {std::nullopt, 34.8, 10.0, days(kNaN, kNaN, 44), true}}});
    // A station with an id that moves twice, with a point without an id at
    // the place it left in the file that places it anew: that point's
    // value is the station's.
    cases.push_back({"a point without an id at a place the station left, in the file of its new place", "ebas",
                     [&](const fs::path& obs) {
                         write_ebas(obs / ebas / "ebas_ozone_20240101.nc", {{"DE04", 50.0, 12.0, days(71, kNaN, kNaN)}});
                         write_ebas(obs / ebas / "ebas_ozone_20240102.nc", {{"DE04", 52.0, 12.0, days(kNaN, 72, kNaN)}});
                         write_ebas(obs / ebas / "ebas_ozone_20240103.nc",
                                    {{"DE04", 54.0, 12.0, days(kNaN, kNaN, kNaN)},
                                     {std::nullopt, 52.0, 12.0, days(kNaN, kNaN, 74)}});
                     },
                     {{"DE04", 50.0, 12.0, days(71, 72, 74)}}});
    // A CSV table whose station moves into the region: it stands at its
    // first place inside, with what it measured there alone.
    cases.push_back({"a station moving into the region within a CSV table", "castnet",
                     [&](const fs::path& obs) {
                         write_castnet(obs / castnet / "castnet_ozone_20240101.csv",
                                       {{"DE03", 34.8, 10.0, days(41, kNaN, kNaN)},
                                        {"DE03", 50.0, 10.0, days(kNaN, 42, 43)}},
                                       1);
                     },
                     {{"DE03", 50.0, 10.0, days(kNaN, 42, 43)}}});
    // A station without an id 0.4 degrees from one with an id, in files of
    // their own and in one CSV table: each keeps its own values.
    const std::vector<FileStation> near_id = {{"AT01", 47.0, 13.0, days(71, 72, 73)}};
    const std::vector<FileStation> near_without = {{std::nullopt, 47.4, 13.0, days(kNaN, 75, 76)}};
    const std::vector<Want> near_want = {{"AT01", 47.0, 13.0, days(71, 72, 73)},
                                         {std::nullopt, 47.4, 13.0, days(kNaN, 75, 76)}};
    cases.push_back({"a station without an id near one with an id, NetCDF", "ebas",
                     [&](const fs::path& obs) {
                         write_ebas(obs / ebas / "ebas_ozone_20240101.nc", near_id);
                         write_ebas(obs / ebas / "ebas_ozone_20240102.nc", near_without);
                     },
                     near_want});
    cases.push_back({"a station without an id near one with an id, CSV", "castnet",
                     [&](const fs::path& obs) {
                         write_castnet(obs / castnet / "castnet_ozone_20240101.csv", near_id, 1);
                         write_castnet(obs / castnet / "castnet_ozone_20240102.csv",
                                       {{std::nullopt, 47.4, 13.0, days(74, 75, 76)}}, 1);
                     },
                     {{"AT01", 47.0, 13.0, days(71, 72, 73)}, {std::nullopt, 47.4, 13.0, days(74, 75, 76)}}});
    // Two stations without ids 0.4 degrees apart across the region's edge
    // (35 N), the one outside in a file with a station inside: the one
    // inside the edge keeps its own values alone.
    cases.push_back({"stations without ids across the region's edge", "ebas",
                     [&](const fs::path& obs) {
                         write_ebas(obs / ebas / "ebas_ozone_20240101.nc",
                                    {{std::nullopt, 35.2, 10.0, days(41, kNaN, kNaN)}});
                         write_ebas(obs / ebas / "ebas_ozone_20240102.nc",
                                    {{std::nullopt, 34.8, 10.0, days(kNaN, 42, 43)},
                                     {std::nullopt, 50.0, 10.0, days(51, 52, 53)}});
                     },
                     {{std::nullopt, 35.2, 10.0, days(41, kNaN, kNaN)},
                      {std::nullopt, 50.0, 10.0, days(51, 52, 53)},
                      {std::nullopt, 34.8, 10.0, days(kNaN, 42, 43), true}}});

    run_cases(dir, cases);
}

// Places and orders that try the rule "a record without an id is the
// station's whose id stands at its place in any file of the run": each
// value (ten times the station's number, plus the day) goes to one station
// at most, under each station source.
TEST(StationsWithoutIdsRun, AValueWithoutAnIdGoesToOneStationWhateverTheFilesOrderAndMoves) {
    const fs::path dir = zem_test::scratch_dir("stations_without_ids_hostile_run");
    const fs::path ebas = fs::path("ebas") / "latest" / "2024";
    const auto ebas_file = [&](const fs::path& obs, const std::string& name) { return obs / ebas / name; };
    std::vector<Case> cases;

    // A place without an id that two ids stand at, one after the other:
    // the first to stand there takes what was measured there without an id
    // before it; the second keeps its own day alone.
    cases.push_back({"a place without an id that two ids stand at later", "ebas",
                     [&](const fs::path& obs) {
                         write_ebas(ebas_file(obs, "ebas_ozone_20240101.nc"), {{std::nullopt, 46.5, 8.5, days(11, kNaN, kNaN)}});
                         write_ebas(ebas_file(obs, "ebas_ozone_20240102.nc"), {{"CH21", 46.5, 8.5, days(kNaN, 22, kNaN)}});
                         write_ebas(ebas_file(obs, "ebas_ozone_20240103.nc"), {{"CH31", 46.5, 8.5, days(kNaN, kNaN, 33)}});
                     },
                     {{"CH21", 46.5, 8.5, days(11, 22, kNaN)}, {"CH31", 46.5, 8.5, days(kNaN, kNaN, 33)}}});
    // Two ids at one place one after the other, and points without an id
    // there after the first: a point is the station's whose id stands there
    // in its file (CH33 beside 14), else the last to stand there before it
    // (CH32 before 13), whatever the order of the list.
    cases.push_back({"points without an id at a place after two ids stood there", "ebas",
                     [&](const fs::path& obs) {
                         write_ebas(ebas_file(obs, "ebas_ozone_20240101.nc"),
                                    {{"CH22", 46.0, 7.0, days(21, kNaN, kNaN)}, {"CH23", 47.5, 7.5, days(23, kNaN, kNaN)}});
                         write_ebas(ebas_file(obs, "ebas_ozone_20240102.nc"),
                                    {{"CH32", 46.0, 7.0, days(kNaN, 32, kNaN)},
                                     {"CH33", 47.5, 7.5, days(kNaN, 33, kNaN)},
                                     {std::nullopt, 47.5, 7.5, days(kNaN, kNaN, 14)}});
                         write_ebas(ebas_file(obs, "ebas_ozone_20240103.nc"), {{std::nullopt, 46.0, 7.0, days(kNaN, kNaN, 13)}});
                     },
                     {{"CH22", 46.0, 7.0, days(21, kNaN, kNaN)},
                      {"CH32", 46.0, 7.0, days(kNaN, 32, 13)},
                      {"CH23", 47.5, 7.5, days(23, kNaN, kNaN)},
                      {"CH33", 47.5, 7.5, days(kNaN, 33, 14)}}});
    // A station whose place another id takes after it left: a point
    // without an id there, in the file where the first station stands
    // elsewhere, is the second's (CH34's 15), not the first's too.
    cases.push_back({"a point without an id at a station's place another id has taken since", "ebas",
                     [&](const fs::path& obs) {
                         write_ebas(ebas_file(obs, "ebas_ozone_20240101.nc"), {{"CH24", 45.5, 6.5, days(24, kNaN, kNaN)}});
                         write_ebas(ebas_file(obs, "ebas_ozone_20240102.nc"), {{"CH34", 45.5, 6.5, days(kNaN, 34, kNaN)}});
                         write_ebas(ebas_file(obs, "ebas_ozone_20240103.nc"),
                                    {{"CH24", 44.5, 6.0, days(kNaN, kNaN, kNaN)}, {std::nullopt, 45.5, 6.5, days(kNaN, kNaN, 15)}});
                     },
                     {{"CH24", 45.5, 6.5, days(24, kNaN, kNaN)}, {"CH34", 45.5, 6.5, days(kNaN, 34, 15)}}});
    // Records along `record` of one id at two places in one file, its first
    // record at the first: a point without an id in an earlier file at the
    // second place is the station's (61).
    cases.push_back({"records of one id at two places in one file, a point without an id before at the second", "ebas",
                     [&](const fs::path& obs) {
                         write_ebas(ebas_file(obs, "ebas_ozone_20240101.nc"), {{std::nullopt, 44.2, 12.0, days(61, kNaN, kNaN)}});
                         write_records_nc(ebas_file(obs, "ebas_ozone_20240102.nc"),
                                          {{"IT61", 44.0, 12.2, days(kNaN, 62, kNaN)}, {"IT61", 44.2, 12.0, days(kNaN, kNaN, 63)}},
                                          2, "record");
                     },
                     {{"IT61", 44.0, 12.2, days(61, 62, 63)}}});
    // A station that moves out of the region, back in and out again: what
    // it measured outside counts nowhere.
    cases.push_back({"a station moving back and forth across the region's edge", "ebas",
                     [&](const fs::path& obs) {
                         write_ebas(ebas_file(obs, "ebas_ozone_20240101.nc"), {{"DE41", 34.8, 10.0, days(41, kNaN, kNaN)}});
                         write_ebas(ebas_file(obs, "ebas_ozone_20240102.nc"), {{"DE41", 50.0, 10.0, days(kNaN, 42, kNaN)}});
                         write_ebas(ebas_file(obs, "ebas_ozone_20240103.nc"), {{"DE41", 34.8, 10.0, days(kNaN, kNaN, 43)}});
                     },
                     {{"DE41", 50.0, 10.0, days(kNaN, 42, kNaN)}}});
    // Points without an id a hair (1e-6 degree) off a station's place, in
    // a file before its id's and in one after: the station's.
    cases.push_back({"points without an id a hair off a station's place, before and after its id", "ebas",
                     [&](const fs::path& obs) {
                         write_ebas(ebas_file(obs, "ebas_ozone_20240101.nc"),
                                    {{std::nullopt, 47.000001, 13.000001, days(51, kNaN, kNaN)}});
                         write_ebas(ebas_file(obs, "ebas_ozone_20240102.nc"), {{"AT51", 47.0, 13.0, days(kNaN, 52, kNaN)}});
                         write_ebas(ebas_file(obs, "ebas_ozone_20240103.nc"),
                                    {{std::nullopt, 46.999999, 12.999999, days(kNaN, kNaN, 53)}});
                     },
                     {{"AT51", 47.0, 13.0, days(51, 52, 53)}}});
    // Files whose paths run against their dates: the file dated first
    // keeps its value at a time both give, whichever path comes first.
    cases.push_back({"files whose paths run against the dates in their names", "ebas",
                     [&](const fs::path& obs) {
                         write_ebas(ebas_file(obs, "b_ebas_ozone_20240101.nc"),
                                    {{std::nullopt, 52.0, 8.0, days(61, 62, kNaN)}});
                         write_ebas(ebas_file(obs, "a_ebas_ozone_20240102.nc"), {{"DE61", 52.0, 8.0, days(kNaN, 72, 63)}});
                     },
                     {{"DE61", 52.0, 8.0, days(61, 62, 63)}}});
    // A station with an id that moves to where a station without an id
    // stood: the points without an id there are the station's (the
    // earlier file's value kept on day 2), where the stations are those of
    // the files.
    cases.push_back({"an id moving onto the place of a station without an id", "ebas",
                     [&](const fs::path& obs) {
                         write_ebas(ebas_file(obs, "ebas_ozone_20240101.nc"),
                                    {{"PL71", 51.0, 19.0, days(71, kNaN, kNaN)},
                                     {std::nullopt, 52.5, 19.0, days(81, 82, kNaN)}});
                         write_ebas(ebas_file(obs, "ebas_ozone_20240102.nc"), {{"PL71", 52.5, 19.0, days(kNaN, 72, 73)}});
                     },
                     {{"PL71", 51.0, 19.0, days(71, 82, 73)}},
                     {StationSource::observations, StationSource::builder}});
    // A station file listing, beside PL71, stations without an id at the
    // place PL71 moves to and at a place where an id the file does not list
    // stands (XX99): the first reads nothing (what was measured there
    // without an id is PL71's, as the observations' own stations have it),
    // the second XX99's values and those without an id there.
    cases.push_back({"a station file's stations without an id where a listed id and an unlisted one stand", "ebas",
                     [&](const fs::path& obs) {
                         write_ebas(ebas_file(obs, "ebas_ozone_20240101.nc"),
                                    {{"PL71", 51.0, 19.0, days(71, kNaN, kNaN)},
                                     {std::nullopt, 52.5, 19.0, days(81, 82, kNaN)},
                                     {"XX99", 48.0, 2.0, days(91, 92, kNaN)}});
                         write_ebas(ebas_file(obs, "ebas_ozone_20240102.nc"),
                                    {{"PL71", 52.5, 19.0, days(kNaN, 72, 73)}, {std::nullopt, 48.0, 2.0, days(kNaN, kNaN, 93)}});
                     },
                     {{"PL71", 51.0, 19.0, days(71, 82, 73)},
                      {std::nullopt, 52.5, 19.0, days(kNaN, kNaN, kNaN)},
                      {std::nullopt, 48.0, 2.0, days(91, 92, 93)}},
                     {StationSource::written}});
    // Records along `record` without ids at the place an id moves to (in
    // the file before) and at the place it left (in the file after, where
    // its own records are missing): each is the station's.
    cases.push_back({"records without ids at both places of an id that moves within the files", "ebas",
                     [&](const fs::path& obs) {
                         write_records_nc(ebas_file(obs, "ebas_ozone_20240101.nc"),
                                          {{"IT91", 44.0, 11.0, days(91, kNaN, kNaN)}, {std::nullopt, 44.5, 11.0, days(kNaN, 92, kNaN)}},
                                          2, "record");
                         write_records_nc(ebas_file(obs, "ebas_ozone_20240102.nc"),
                                          {{"IT91", 44.5, 11.0, days(kNaN, kNaN, kNaN)}, {std::nullopt, 44.0, 11.0, days(kNaN, kNaN, 93)}},
                                          2, "record");
                     },
                     {{"IT91", 44.0, 11.0, days(91, 92, 93)}}});

    run_cases(dir, cases);
}

// More orders and layouts for the same rule, each value saying its station
// (hundreds and tens) and its day (units): ids at two places of one record
// file, ids that move away and come back, two ids alternating at one
// place, blank ids in a CSV table, a station file listing an id no file
// gives, and two ids at one place at different times of one file. Under a
// station file (written, or the builder's) the run compares exp1 with the
// stations, and the collocated file, the pair table, the bias table and
// the statistics hold each station's own values too.
TEST(StationsWithoutIdsRun, EveryValueWithoutAnIdKeepsToTheStationOfItsPlaceAndTime) {
    const fs::path dir = zem_test::scratch_dir("stations_without_ids_orders_run");
    const fs::path ebas = fs::path("ebas") / "latest" / "2024";
    const fs::path castnet = fs::path("castnet") / "latest" / "2024";
    const auto ebas_file = [&](const fs::path& obs, const std::string& name) { return obs / ebas / name; };
    std::vector<Case> cases;

    cases.push_back({"an id at two places in one record file, a point without an id at the second in that file", "ebas",
                     [&](const fs::path& obs) {
                         write_records_nc(ebas_file(obs, "ebas_ozone_20240101.nc"),
                                          {{"IT62", 44.0, 12.2, days(621, kNaN, kNaN)},
                                           {"IT62", 44.2, 12.0, days(kNaN, 622, kNaN)},
                                           {std::nullopt, 44.2, 12.0, days(kNaN, kNaN, 623)}},
                                          3, "record");
                     },
                     {{"IT62", 44.0, 12.2, days(621, 622, 623)}}});
    cases.push_back({"an id away from its place for a file, a point without an id there meanwhile", "ebas",
                     [&](const fs::path& obs) {
                         write_ebas(ebas_file(obs, "ebas_ozone_20240101.nc"), {{"DE11", 50.0, 10.0, days(111, kNaN, kNaN)}});
                         write_ebas(ebas_file(obs, "ebas_ozone_20240102.nc"),
                                    {{"DE11", 51.0, 10.0, days(kNaN, 112, kNaN)},
                                     {std::nullopt, 50.0, 10.0, days(kNaN, kNaN, 113)}});
                         write_ebas(ebas_file(obs, "ebas_ozone_20240103.nc"), {{"DE11", 50.0, 10.0, days(kNaN, kNaN, kNaN)}});
                     },
                     {{"DE11", 50.0, 10.0, days(111, 112, 113)}}});
    cases.push_back({"two ids alternating at one place, a point without an id in the second's file and one in the first's", "ebas",
                     [&](const fs::path& obs) {
                         write_ebas(ebas_file(obs, "ebas_ozone_20240101.nc"), {{"DE21", 49.0, 9.0, days(211, kNaN, kNaN)}});
                         write_ebas(ebas_file(obs, "ebas_ozone_20240102.nc"),
                                    {{"DE31", 49.0, 9.0, days(kNaN, 312, kNaN)}});
                         write_ebas(ebas_file(obs, "ebas_ozone_20240103.nc"),
                                    {{"DE21", 49.0, 9.0, days(kNaN, kNaN, kNaN)},
                                     {std::nullopt, 49.0, 9.0, days(kNaN, kNaN, 213)}});
                     },
                     {{"DE21", 49.0, 9.0, days(211, kNaN, 213)}, {"DE31", 49.0, 9.0, days(kNaN, 312, kNaN)}}});
    cases.push_back({"a point without an id between two ids at one place", "ebas",
                     [&](const fs::path& obs) {
                         write_ebas(ebas_file(obs, "ebas_ozone_20240101.nc"), {{"DE22", 48.0, 9.0, days(221, kNaN, kNaN)}});
                         write_ebas(ebas_file(obs, "ebas_ozone_20240102.nc"), {{std::nullopt, 48.0, 9.0, days(kNaN, 222, kNaN)}});
                         write_ebas(ebas_file(obs, "ebas_ozone_20240103.nc"), {{"DE32", 48.0, 9.0, days(kNaN, kNaN, 323)}});
                     },
                     {{"DE22", 48.0, 9.0, days(221, 222, kNaN)}, {"DE32", 48.0, 9.0, days(kNaN, kNaN, 323)}}});
    // The station file names the station measured without an id at its
    // place (ZZ91), though no file gives its id.
    cases.push_back({"a station file listing an id no file gives, at a place without an id", "ebas",
                     [&](const fs::path& obs) {
                         write_ebas(ebas_file(obs, "ebas_ozone_20240101.nc"),
                                    {{std::nullopt, 48.5, 9.5, days(911, 912, kNaN)}, {"DE92", 49.5, 9.5, days(921, kNaN, kNaN)}});
                         write_ebas(ebas_file(obs, "ebas_ozone_20240102.nc"), {{"DE92", 49.5, 9.5, days(kNaN, 922, 923)}});
                     },
                     {{"ZZ91", 48.5, 9.5, days(911, 912, kNaN)}, {"DE92", 49.5, 9.5, days(921, 922, 923)}},
                     {StationSource::written}});
    cases.push_back({"blank ids in a CSV table at an id's place and at a place of their own", "castnet",
                     [&](const fs::path& obs) {
                         write_castnet(obs / castnet / "castnet_ozone_20240101.csv",
                                       {{"AT71", 47.0, 13.0, days(711, kNaN, kNaN)},
                                        {std::nullopt, 47.0, 13.0, days(kNaN, 712, kNaN)},
                                        {std::nullopt, 46.0, 12.0, days(kNaN, kNaN, 813)}},
                                       1);
                     },
                     {{"AT71", 47.0, 13.0, days(711, 712, kNaN)}, {std::nullopt, 46.0, 12.0, days(kNaN, kNaN, 813)}}});
    // Two ids at one place at different times of one file, beside points
    // without an id there in that file: each of those values is the
    // station's whose id measures there nearest before its time (CH42's
    // 422, CH53's 532), whatever the order of the ids in the file or the
    // list, and no second value of an id at a time it measures itself
    // (CH52's 523); of two ids measuring at one time, the one standing
    // first in the file (CH45's 452).
    cases.push_back({"two ids at one place at different times of one file, points without an id between", "ebas",
                     [&](const fs::path& obs) {
                         write_ebas(ebas_file(obs, "ebas_ozone_20240101.nc"),
                                    {{"CH52", 46.2, 7.2, days(kNaN, kNaN, 523)},
                                     {"CH42", 46.2, 7.2, days(421, kNaN, kNaN)},
                                     {std::nullopt, 46.2, 7.2, days(kNaN, 422, 523)},
                                     {"CH43", 46.8, 7.8, days(kNaN, kNaN, 433)},
                                     {"CH53", 46.8, 7.8, days(531, kNaN, kNaN)},
                                     {std::nullopt, 46.8, 7.8, days(kNaN, 532, kNaN)},
                                     {"CH45", 45.6, 7.6, days(451, kNaN, kNaN)},
                                     {"CH35", 45.6, 7.6, days(351, kNaN, kNaN)},
                                     {std::nullopt, 45.6, 7.6, days(kNaN, 452, kNaN)}});
                     },
                     {{"CH42", 46.2, 7.2, days(421, 422, kNaN)},
                      {"CH52", 46.2, 7.2, days(kNaN, kNaN, 523)},
                      {"CH53", 46.8, 7.8, days(531, 532, kNaN)},
                      {"CH43", 46.8, 7.8, days(kNaN, kNaN, 433)},
                      {"CH45", 45.6, 7.6, days(451, 452, kNaN)},
                      {"CH35", 45.6, 7.6, days(351, kNaN, kNaN)}}});
    // The same along `record`, an id at each record: a point without an id
    // before either id measures there is the first's to measure after it
    // (CH64's 641; CH74's records of days 1 and 2 are missing, no
    // measurement), and a point without an id in a later file is the last's
    // to measure there (CH74's 743).
    cases.push_back({"two ids at one place at different times of one record file, points without an id before and after", "ebas",
                     [&](const fs::path& obs) {
                         write_records_nc(ebas_file(obs, "ebas_ozone_20240101.nc"),
                                          {{"CH74", 45.2, 8.2, days(kNaN, kNaN, 743)},
                                           {"CH64", 45.2, 8.2, days(kNaN, 642, kNaN)},
                                           {std::nullopt, 45.2, 8.2, days(641, kNaN, kNaN)}},
                                          3, "record");
                         write_records_nc(ebas_file(obs, "ebas_ozone_20240102.nc"),
                                          {{std::nullopt, 45.2, 8.2, days(kNaN, kNaN, 743)}}, 1, "record");
                     },
                     {{"CH64", 45.2, 8.2, days(641, 642, kNaN)}, {"CH74", 45.2, 8.2, days(kNaN, kNaN, 743)}}});
    // A point without an id in a file before two ids stand at its place
    // (in one file, at different times) is the first's to measure there
    // after it (CH86's 861), though the list gives the place to both.
    cases.push_back({"a point without an id in a file before two ids stand at its place at different times of one file", "ebas",
                     [&](const fs::path& obs) {
                         write_ebas(ebas_file(obs, "ebas_ozone_20240101.nc"), {{std::nullopt, 45.4, 8.4, days(861, kNaN, kNaN)}});
                         write_ebas(ebas_file(obs, "ebas_ozone_20240102.nc"),
                                    {{"CH76", 45.4, 8.4, days(kNaN, kNaN, 763)}, {"CH86", 45.4, 8.4, days(kNaN, 862, kNaN)}});
                     },
                     {{"CH76", 45.4, 8.4, days(kNaN, kNaN, 763)}, {"CH86", 45.4, 8.4, days(861, 862, kNaN)}}});
    // The same in a CSV table, blank ids beside two ids at each place.
    cases.push_back({"two ids at one place at different times of one CSV table, blank ids between", "castnet",
                     [&](const fs::path& obs) {
                         write_castnet(obs / castnet / "castnet_ozone_20240101.csv",
                                       {{"AT92", 47.2, 13.2, days(kNaN, kNaN, 923)},
                                        {"AT81", 47.2, 13.2, days(811, kNaN, kNaN)},
                                        {std::nullopt, 47.2, 13.2, days(kNaN, 812, kNaN)},
                                        {"AT83", 47.8, 13.8, days(kNaN, kNaN, 833)},
                                        {"AT93", 47.8, 13.8, days(931, kNaN, kNaN)},
                                        {std::nullopt, 47.8, 13.8, days(kNaN, 932, kNaN)}},
                                       1);
                     },
                     {{"AT81", 47.2, 13.2, days(811, 812, kNaN)},
                      {"AT92", 47.2, 13.2, days(kNaN, kNaN, 923)},
                      {"AT93", 47.8, 13.8, days(931, 932, kNaN)},
                      {"AT83", 47.8, 13.8, days(kNaN, kNaN, 833)}}});

    // A station file listing two ids at one place that no file names, where
    // points without an id measured: which of the two measured there cannot
    // be told, so neither holds those values (611, 612), and the run says
    // so, where they went nowhere without a word.
    cases.push_back({"two listed ids no file names at a place measured without an id", "ebas",
                     [&](const fs::path& obs) {
                         write_ebas(ebas_file(obs, "ebas_ozone_20240101.nc"),
                                    {{std::nullopt, 44.6, 8.6, days(611, 612, kNaN)},
                                     {"CH63", 44.8, 8.8, days(631, 632, 633)}});
                     },
                     {{"YY01", 44.6, 8.6, days(kNaN, kNaN, kNaN)},
                      {"YY02", 44.6, 8.6, days(kNaN, kNaN, kNaN)},
                      {"CH63", 44.8, 8.8, days(631, 632, 633)}},
                     {StationSource::written},
                     "48 O3 values measured without an id at 1 place where the station list gives several stations "
                     "with ids, and no observation file gives any of their ids there, count for no station: which of "
                     "them measured them cannot be told (first: 48 values at 44.6, 8.6 from 2024-01-01 00:00:00 to "
                     "2024-01-02 23:00:00, where the list gives YY01, YY02)"});
    // Records written latest first: each value without an id still goes by
    // its time (CH97's 982 after CH97's 971, before CH98's 983), and a
    // later file's to the last to measure there (CH98's 992).
    cases.push_back({"two ids at one place in a record file written latest first, points without an id between and after", "ebas",
                     [&](const fs::path& obs) {
                         write_records_nc(ebas_file(obs, "ebas_ozone_20240101.nc"),
                                          {{"CH98", 45.8, 8.8, days(kNaN, kNaN, 983)},
                                           {"CH97", 45.8, 8.8, days(971, kNaN, kNaN)},
                                           {std::nullopt, 45.8, 8.8, days(kNaN, 982, kNaN)}},
                                          3, "record", true);
                         write_records_nc(ebas_file(obs, "ebas_ozone_20240102.nc"),
                                          {{std::nullopt, 45.8, 8.8, days(kNaN, 992, kNaN)}, {"CH99", 46.9, 9.9, days(991, kNaN, 993)}}, 2, "record", true);
                     },
                     {{"CH97", 45.8, 8.8, days(971, 982, kNaN)}, {"CH98", 45.8, 8.8, days(kNaN, 992, 983)}, {"CH99", 46.9, 9.9, days(991, kNaN, 993)}}});
    // A place written in 32 bits in one file (45.000035 stored as
    // 45.0000343, 5 decimals 45.00003) and in 64 in the next (45.000035, 5
    // decimals 45.00004): one place, within the 32-bit float's spacing
    // there (3.8e-6), so the point without an id there is DE71's (712),
    // where it made a station of its own under the observations' stations
    // and the builder's, DE71 holding 711 alone.
    cases.push_back({"an id's place written in 32 bits, a point without an id there in a 64-bit file", "ebas",
                     [&](const fs::path& obs) {
                         write_ebas(ebas_file(obs, "ebas_ozone_20240101.nc"), {{"DE71", 45.000035, 9.5, days(711, kNaN, kNaN)}},
                                    Numbering::none, Places::per_station_float32);
                         write_ebas(ebas_file(obs, "ebas_ozone_20240102.nc"),
                                    {{std::nullopt, 45.000035, 9.5, days(kNaN, 712, kNaN)}, {"DE72", 45.5, 9.5, days(721, 722, 723)}});
                     },
                     {{"DE71", 45.000035, 9.5, days(711, 712, kNaN)}, {"DE72", 45.5, 9.5, days(721, 722, 723)}}});
    // The same the other way round, a point without an id in a 32-bit file
    // (46.700025, 11.300025 stored as 46.7000237, 11.3000250: 5 decimals
    // 46.70002, 11.30002) before its id's 64-bit place (46.70003, 11.30003
    // to 5 decimals): AT73's 731; and beside it two places without an id
    // 0.00001 apart written in 64 bits (44.30001 and 44.30002): two
    // stations, each its own.
    cases.push_back({"a point without an id in 32 bits before its id's 64-bit place, two 64-bit places 0.00001 apart", "ebas",
                     [&](const fs::path& obs) {
                         write_ebas(ebas_file(obs, "ebas_ozone_20240101.nc"),
                                    {{std::nullopt, 46.700025, 11.300025, days(731, kNaN, kNaN)}}, Numbering::none,
                                    Places::per_station_float32);
                         write_ebas(ebas_file(obs, "ebas_ozone_20240102.nc"),
                                    {{"AT73", 46.700025, 11.300025, days(kNaN, 732, 733)},
                                     {std::nullopt, 44.30001, 11.0, days(741, kNaN, 743)},
                                     {std::nullopt, 44.30002, 11.0, days(kNaN, 752, kNaN)}});
                     },
                     {{"AT73", 46.700025, 11.300025, days(731, 732, 733)},
                      {std::nullopt, 44.30001, 11.0, days(741, kNaN, 743)},
                      {std::nullopt, 44.30002, 11.0, days(kNaN, 752, kNaN)}}});
    // A CSV table's place of 7 decimals (45.1234549, 5 decimals 45.12345),
    // whose 6 decimals (45.123455) round to 45.12346: the builder's file
    // lists it as written, where it listed it at 45.123455, a place apart,
    // and the run on that file lost 761 to 763.
    cases.push_back({"a place without an id of 7 decimals in a CSV table", "castnet",
                     [&](const fs::path& obs) {
                         write_castnet(obs / castnet / "castnet_ozone_20240101.csv",
                                       {{std::nullopt, 45.1234549, 12.5, days(761, 762, 763)}}, 1);
                     },
                     {{std::nullopt, 45.1234549, 12.5, days(761, 762, 763)}}});
    // A place without an id in every file, written in 32 bits first
    // (46.000035 stored as 46.0000343, 5 decimals 46.00003) and in 64 bits
    // after (46.000035, 5 decimals 46.00004): one station, 751 to 753, under
    // every source; the builder's station file lists it where the run's own
    // list does, at the 32-bit value itself, where its 6 decimals
    // (46.000034) placed it apart from the 64-bit file and 752 and 753
    // were lost, without a word.
    cases.push_back({"a place without an id written in 32 bits, then in 64 bits", "ebas",
                     [&](const fs::path& obs) {
                         write_ebas(ebas_file(obs, "ebas_ozone_20240101.nc"),
                                    {{std::nullopt, 46.000035, 11.0, days(751, kNaN, kNaN)}}, Numbering::none,
                                    Places::per_station_float32);
                         write_ebas(ebas_file(obs, "ebas_ozone_20240102.nc"),
                                    {{std::nullopt, 46.000035, 11.0, days(kNaN, 752, 753)}});
                     },
                     {{std::nullopt, 46.000035, 11.0, days(751, 752, 753)}}});
    // Two entries without an id at one place of one file (each value 100 *
    // entry + day): one station, which the file cannot tell apart, taking
    // the first entry's value at each time it gives one (101, 103) and the
    // second's where the first gives none (202). The second's values on
    // the first and third day (201, 203: 24 hourly values each) are left
    // out, and said, where they were dropped without a word.
    cases.push_back({"two entries without an id at one place of a file", "ebas",
                     [&](const fs::path& obs) {
                         write_ebas(ebas_file(obs, "ebas_ozone_20240101.nc"),
                                    {{std::nullopt, 47.5, 10.5, days(101, kNaN, 103)},
                                     {std::nullopt, 47.5, 10.5, days(201, 202, 203)}});
                     },
                     {{std::nullopt, 47.5, 10.5, days(101, 202, 103)}},
                     {},
                     "ebas_ozone_20240101.nc: 48 values left out where entries of one station give values at the "
                     "same time: a station without an id at 47.500000, 10.500000 (entries 0, 1): 48 values left "
                     "out, first at 2024-01-01 00:00:00, 2024-01-01 01:00:00, 2024-01-01 02:00:00; at each such "
                     "time the first entry's value is kept"});
    // Two places without an id 0.00001 apart written in 32 bits (350.00003
    // and 350.00004 E, both stored as 350.0000305): one place in the file,
    // so one station as above, 301 then 402 and 403; the second entry's
    // 401 (24 hourly values on the first day) left out and said (under
    // the observations' own stations).
    cases.push_back({"two places without an id one 32-bit float in a file", "ebas",
                     [&](const fs::path& obs) {
                         write_ebas(ebas_file(obs, "ebas_ozone_20240101.nc"),
                                    {{std::nullopt, 48.5, 350.00003, days(301, kNaN, kNaN)},
                                     {std::nullopt, 48.5, 350.00004, days(401, 402, 403)}},
                                    Numbering::none, Places::per_station_float32);
                     },
                     {{std::nullopt, 48.5, 350.00003, days(301, 402, 403)}},
                     {StationSource::observations},
                     "ebas_ozone_20240101.nc: 24 values left out where entries of one station give values at the "
                     "same time: a station without an id at 48.500000, "});
    run_cases(dir, cases, /*compare=*/true);
}


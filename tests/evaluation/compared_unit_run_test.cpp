// The unit a run compares in, on every path that puts values into it: a
// quantity that is no ratio (an aerosol optical depth in "1") evaluated in
// its plain number; the maps' model fields, observation points and colour
// scales in the one unit the tables hold; and the observations' obs_fac
// applied once to every observed value, whatever the target unit.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "data/grib_fixture.hpp"
#include "run_tables.hpp"
#include "test_helpers.hpp"
#include "two_day_model.hpp"
#include "zem/base/config.hpp"
#include "zem/data/dataset.hpp"
#include "zem/data/netcdf/netcdf.hpp"
#include "zem/plot/record.hpp"
#include "zem/support/io.hpp"
#include "zem/support/style.hpp"
#include "zem_py_run.hpp"

namespace fs = std::filesystem;
using zem::Value;

namespace {

using zem_test::by_station_day;
using zem_test::expect_near_each;
using zem_test::unit_of;

// Two stations on points of the model's grid, two days.
struct Station {
    const char* id;
    double lat, lon;
};
const Station kStations[] = {{"AA001", 45, 5}, {"BB002", 50, 10}};
const char* const kDays[] = {"2024-01-01", "2024-01-02"};

// Station k's value on day d, before a scale: AA001 20 and 30, BB002 40
// and 50 (one value a day, at 12:00).
double observed(std::size_t k, std::size_t d) {
    return 20.0 + 20.0 * static_cast<double>(k) + 10.0 * static_cast<double>(d);
}

// The model's value at a longitude, the same at every hour and latitude,
// before a scale: 30 at 0 E to 33 at 15 E (AA001 31, BB002 32).
double modelled(double lon) { return zem_test::two_day_model_value(lon); }

const std::vector<double> kModelLons = {0, 5, 10, 15};

// The ozone quantities of 1 ppb: ug/m3 at 20 degrees C and 1013.25 hPa, kg/kg.
const double kUgM3PerPpb = 47.9982 * 101325.0 / (8.314462618 * 293.15) * 1e-3;
const double kKgKgPerPpb = 1e-9 * 47.9982 / 28.9647;

// A NetCDF network's day files <archive>/obs/<type>/latest/2024/<type>_<name>_<YYYYMMDD>.nc:
// `name` along (station, time) in `unit` at the hours `hours` of each day,
// station k's value at hour h of the run (0 = 2024-01-01 00:00) value(k, h).
void write_network(const fs::path& archive, const std::string& type, const std::string& name,
                   const std::string& unit, const std::vector<int>& hours,
                   const std::function<double(std::size_t, int)>& value) {
    const fs::path folder = archive / "obs" / type / "latest" / "2024";
    fs::create_directories(folder);
    for (std::size_t d = 0; d < std::size(kDays); ++d) {
        const std::string day = kDays[d];
        std::vector<zem::OptString> ids;
        std::vector<double> lats, lons, values;
        for (std::size_t k = 0; k < std::size(kStations); ++k) {
            ids.emplace_back(kStations[k].id);
            lats.push_back(kStations[k].lat);
            lons.push_back(kStations[k].lon);
            for (const int h : hours) values.push_back(value(k, 24 * static_cast<int>(d) + h));
        }
        zem::Dataset ds;
        ds.set_coord("time", zem::Variable("time", std::vector<double>(hours.begin(), hours.end()),
                                           Value{{"units", "hours since " + day}}));
        ds.set_data_var("site_id", zem::Variable("station", ids));
        ds.set_data_var("latitude", zem::Variable("station", lats, Value{{"units", "degrees_north"}}));
        ds.set_data_var("longitude", zem::Variable("station", lons, Value{{"units", "degrees_east"}}));
        ds.set_data_var(name, zem::Variable({"station", "time"}, {ids.size(), hours.size()}, values,
                                            Value{{"units", unit}}));
        ds.set_coords({"latitude", "longitude"});
        const std::string ymd = day.substr(0, 4) + day.substr(5, 2) + day.substr(8, 2);
        zem::write_netcdf(ds, (folder / (type + "_" + name + "_" + ymd + ".nc")).string());
    }
}

// The network of one value a day, at 12:00: `observed` times `scale`.
void write_network(const fs::path& archive, const std::string& type, const std::string& name,
                   const std::string& unit, double scale) {
    write_network(archive, type, name, unit, {12},
                  [scale](std::size_t k, int h) { return observed(k, static_cast<std::size_t>(h / 24)) * scale; });
}

// Experiment `exp`'s file of the two days at the hours `hours` of the run:
// `field` in `unit`, the model's values times `scale`.
void write_model(const fs::path& archive, const std::string& field, const std::string& unit, double scale,
                 const std::vector<double>& hours = {0, 6, 12, 18, 24, 30, 36, 42}, const std::string& exp = "exp1") {
    zem_test::write_two_day_model(archive / "mod", exp, field, unit, scale, hours);
}

// Experiment `exp`'s GRIB file of the two days, 6-hourly: go3 (paramId
// 210203, kg kg-1) on 1000 hPa, the model's values times `scale` on the
// grid of write_model, as 32-bit floats.
void write_grib_model(const fs::path& archive, const std::string& exp, double scale) {
    std::vector<zem_test::GribField> fields;
    for (long t = 0; t < 8; ++t) {
        zem_test::GribField f;
        f.keys = zem_test::with(Value{{"paramId", 210203},
                                      {"dataDate", 20240101L + t / 4},
                                      {"dataTime", (t % 4) * 600L},
                                      {"stepRange", 0},
                                      {"level", 1000},
                                      {"packingType", "grid_ieee"}},
                                zem_test::regular_ll_grid(4, 4, 55, 0, 5, 5));
        for (int row = 0; row < 4; ++row)  // north to south, each row the same
            for (const double x : kModelLons) f.values.push_back(modelled(x) * scale);
        fields.push_back(std::move(f));
    }
    fs::create_directories(archive / "mod" / exp);
    zem_test::write_grib((archive / "mod" / exp / (exp + "_20240101-20240102_go3.grib")).string(), fields);
}

// The CSV network castnet (ozone in ppb, its catalogue's unit): one file a
// day, each station's value at 12:00, `observed` times `scale`.
void write_csv_network(const fs::path& archive, double scale) {
    for (std::size_t d = 0; d < std::size(kDays); ++d) {
        const std::string day = kDays[d];
        std::string csv = "SITE_ID,DATEON,LATITUDE,LONGITUDE,ELEVATION,OZONE\n";
        for (std::size_t k = 0; k < std::size(kStations); ++k) {
            csv += fmt::format("{},{}/{}/{} 12:00:00,{},{},100,{}\n", kStations[k].id, day.substr(5, 2),
                               day.substr(8, 2), day.substr(0, 4), kStations[k].lat, kStations[k].lon,
                               observed(k, d) * scale);
        }
        const std::string ymd = day.substr(0, 4) + day.substr(5, 2) + day.substr(8, 2);
        zem_test::write_text(archive / "obs" / "castnet" / "latest" / "2024" / ("castnet_ozone_" + ymd + ".csv"), csv);
    }
}

// The ozone archive: the NetCDF network ebas in ppb (its numbers times
// `obs_scale`), exp1's go3 in kg kg-1, the station file.
void write_ozone_archive(const fs::path& archive, double obs_scale) {
    write_network(archive, "ebas", "ozone", "ppb", obs_scale);
    write_model(archive, "go3", "kg kg-1", kKgKgPerPpb);
    zem_test::write_station_file(archive / "stations.csv", kStations);
}

Value run_config(const fs::path& archive, const std::string& var_spec, const std::string& obs_type = "ebas") {
    return zem_test::archive_config(archive, {{"start_date", "2024-01-01"},
                                              {"end_date", "2024-01-02"},
                                              {"var_spec", var_spec},
                                              {"obs_type", obs_type},
                                              {"save_matched_data", true}});
}

struct Recorded {
    int status = 0;
    std::string log;
    std::string err;
    std::vector<zem::plot::FigureRecord> figures;
};

// zem-py on `config`, its outputs under out/run, with the figures it closed.
Recorded recorded_run(const fs::path& out, Value config) {
    config["output_base_name"] = (out / "run").string();
    zem_test::write_json(out / "run.json", config);
    Recorded r;
    const zem_test::ProgramRun p = zem_test::zem_py({(out / "run.json").string()}, r.figures);
    r.status = p.status;
    r.err = p.err;
    if (fs::exists(out / "run.log")) r.log = zem_test::read_file(out / "run.log");
    return r;
}

// The one CSV table of `out` whose name holds `part`; its values and units.
zem::io::ReadResult table_with(const fs::path& out, const std::string& part) {
    const auto files = zem_test::files_matching(out, part, ".csv");
    EXPECT_EQ(files.size(), 1u) << part;
    if (files.size() != 1) return {};
    const std::string path = files.front().string();
    return zem::io::read_data(path.substr(0, path.size() - 4), "csv", true);
}

// The figure whose first file's name holds `part`.
const zem::plot::FigureRecord* figure_with(const std::vector<zem::plot::FigureRecord>& figures,
                                           const std::string& part) {
    const zem::plot::FigureRecord* found = nullptr;
    for (const auto& f : figures) {
        if (!f.files.empty() && fs::path(f.files.front().path).filename().string().find(part) != std::string::npos) {
            EXPECT_EQ(found, nullptr) << "two figures hold " << part;
            found = &f;
        }
    }
    return found;
}

// The factor a figure's colour bar says its values are shown in, "(×10⁻⁷)"
// as 1e-7; 1 where it says none.
double shown_factor(const zem::plot::FigureRecord& f) {
    static const std::vector<std::string> digits = {"⁰", "¹", "²", "³", "⁴", "⁵", "⁶", "⁷", "⁸", "⁹"};
    for (const auto& ax : f.axes) {
        for (const auto& cb : ax.colorbars) {
            const std::string mark = "(×10";
            auto at = cb.label.find(mark);
            if (at == std::string::npos) continue;
            at += mark.size();
            int sign = 1, exponent = 0;
            if (cb.label.compare(at, std::string("⁻").size(), "⁻") == 0) {
                sign = -1;
                at += std::string("⁻").size();
            }
            for (bool more = true; more;) {
                more = false;
                for (std::size_t d = 0; d < digits.size(); ++d) {
                    if (cb.label.compare(at, digits[d].size(), digits[d]) == 0) {
                        exponent = 10 * exponent + static_cast<int>(d);
                        at += digits[d].size();
                        more = true;
                        break;
                    }
                }
            }
            return std::pow(10.0, sign * exponent);
        }
    }
    return 1.0;
}

}  // namespace

// An aerosol optical depth, whose catalogue unit is the plain number "1",
// is evaluated from files that give it in "1", "dimensionless" or "%", on
// the model and on the observation side (a NetCDF network of a type the
// catalogue does not know, and no standard_name to say more): every table
// holds the files' numbers in the compared unit, which is the target unit
// of var_spec, else the observations'. Each case's numbers are the files'
// put into that unit by hand.
TEST(ComparedUnitRun, AnOpticalDepthIsEvaluatedInItsPlainNumber) {
    const fs::path dir = zem_test::scratch_dir("compared_unit_aod");
    struct Case {
        const char* name;
        const char* obs_unit;
        double obs_scale;  // the network's numbers: `observed` times this
        const char* model_unit;
        double model_scale;  // the model's: `modelled` times this
        const char* target;  // of var_spec, "" for none
        const char* compared;
        double per_optical_depth;  // the compared unit's number of an optical depth of 1
    };
    const Case cases[] = {
        {"1 against 1", "1", 0.01, "1", 0.01, "", "1", 1},
        {"dimensionless against dimensionless", "dimensionless", 0.01, "dimensionless", 0.01, "", "1", 1},
        {"percent against 1", "%", 1, "1", 0.01, "", "%", 100},
        {"1 against percent, target 1", "1", 0.01, "%", 1, "|1", "1", 1},
        {"1 against 1, target percent", "1", 0.01, "1", 0.01, "|%", "%", 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path archive = dir / c.name / "archive";
        write_network(archive, "sunnet", "AOD550", c.obs_unit, c.obs_scale);
        write_model(archive, "aod550", c.model_unit, c.model_scale);
        zem_test::write_station_file(archive / "stations.csv", kStations);
        Value config = run_config(archive, std::string("AOD550|aod550|AOD550") + c.target, "sunnet");
        config["processing_steps"] = "taylor";
        const fs::path out = dir / c.name / "out";
        const Recorded r = recorded_run(out, config);
        ASSERT_EQ(r.status, 0) << r.log << r.err;
        EXPECT_EQ(zem_test::count_lines_with(r.log, "ERROR"), 0u) << r.log;

        std::map<std::pair<std::string, std::string>, double> obs, model;
        for (std::size_t k = 0; k < std::size(kStations); ++k) {
            for (std::size_t d = 0; d < std::size(kDays); ++d) {
                obs[{kStations[k].id, kDays[d]}] = observed(k, d) * 0.01 * c.per_optical_depth;
                model[{kStations[k].id, kDays[d]}] = modelled(kStations[k].lon) * 0.01 * c.per_optical_depth;
            }
        }
        const zem::io::ReadResult collocated = table_with(out, "_daily_sunnet_exp1.");
        expect_near_each(by_station_day(collocated, "AOD550_obs"), obs, "collocated observations", 1e-9);
        expect_near_each(by_station_day(collocated, "AOD550_exp1"), model, "collocated model values", 1e-9);
        EXPECT_TRUE(zem::style::same_unit(unit_of(collocated, "AOD550_obs"), c.compared))
            << unit_of(collocated, "AOD550_obs");
        EXPECT_TRUE(zem::style::same_unit(unit_of(collocated, "AOD550_exp1"), c.compared))
            << unit_of(collocated, "AOD550_exp1");
        const zem::io::ReadResult pairs = table_with(out, "_obs_mod_exp1");
        expect_near_each(by_station_day(pairs, "AOD550_obs", "station_id"), obs, "pair table observations", 1e-9);
        expect_near_each(by_station_day(pairs, "AOD550_mod", "station_id"), model, "pair table model values", 1e-9);
        EXPECT_EQ(zem_test::files_matching(out, "_sunnet_exp1_stats", ".csv").size(), 1u) << r.log;
    }
}

// The maps draw the model field and the observation points in the unit
// the run compares in, on one colour scale that spans both and is labelled
// with it, whether var_spec gives a target unit or the catalogue decides it
// (ebas ozone: ug/m3); the observations alone likewise. The values: the
// model's 30 to 33 ppb and the stations' means of 25 and 45 ppb put into
// the compared unit by hand.
TEST(ComparedUnitRun, MapsDrawFieldAndPointsInTheComparedUnit) {
    const fs::path dir = zem_test::scratch_dir("compared_unit_maps");
    const fs::path archive = dir / "archive";
    write_ozone_archive(archive, 1);
    struct Case {
        const char* name;
        const char* var_spec;
        bool model;
        const char* compared;
        double per_ppb;
    };
    const Case cases[] = {
        {"no target", "O3|go3|O3", true, "ug/m3", kUgM3PerPpb},
        {"target ppb", "O3|go3|O3|ppb", true, "ppb", 1},
        {"target ug/m3", "O3|go3|O3|ug/m3", true, "ug/m3", kUgM3PerPpb},
        {"observations alone, no target", "O3|go3|O3", false, "ug/m3", kUgM3PerPpb},
        {"observations alone, target ppb", "O3|go3|O3|ppb", false, "ppb", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Value config = run_config(archive, c.var_spec);
        if (c.model) {
            config["processing_steps"] = "surface_map,collocation_map";
        } else {
            config["use_mod"] = false;
            config["use_collocation"] = false;
            config["save_matched_data"] = false;
            config["show_station_map"] = true;  // so that the station step writes the series the map reads
            config["processing_steps"] = "surface_map";
        }
        const fs::path out = dir / c.name;
        const Recorded r = recorded_run(out, config);
        ASSERT_EQ(r.status, 0) << r.log << r.err;
        const std::string label = "[" + zem::style::format_unit_scientific(std::string(c.compared)) + "]";
        const std::pair<double, double> field = {30 * c.per_ppb, 33 * c.per_ppb};
        const std::pair<double, double> points = {25 * c.per_ppb, 45 * c.per_ppb};
        std::vector<std::string> maps = {c.model ? "exp1_map_O3" : "obs_map_O3"};
        if (c.model) maps.push_back("_surface_collocation");
        for (const std::string& part : maps) {
            SCOPED_TRACE(part);
            const zem::plot::FigureRecord* map = figure_with(r.figures, part);
            ASSERT_NE(map, nullptr) << r.log;
            ASSERT_EQ(map->axes.size(), 1u);
            const zem::plot::AxesRecord& ax = map->axes.front();
            bool drew_field = false, drew_points = false;
            double vmin = NAN, vmax = NAN;
            for (const auto& a : ax.artists) {
                if (!a.props.contains("value_range")) continue;
                const double lo = a.props["value_range"][0].get<double>(), hi = a.props["value_range"][1].get<double>();
                const auto want = a.kind == "scatter" ? points : field;
                (a.kind == "scatter" ? drew_points : drew_field) = true;
                EXPECT_NEAR(lo, want.first, 1e-9 * want.first) << a.kind;
                EXPECT_NEAR(hi, want.second, 1e-9 * want.second) << a.kind;
                if (a.props.contains("vmin")) {
                    vmin = a.props["vmin"].get<double>();
                    vmax = a.props["vmax"].get<double>();
                }
            }
            EXPECT_TRUE(drew_points);
            EXPECT_EQ(drew_field, c.model);
            // One scale over both: it spans part of each, and reaches no
            // further from them than their own spread (a readable rounding).
            const double lo = c.model ? std::min(field.first, points.first) : points.first;
            const double hi = c.model ? std::max(field.second, points.second) : points.second;
            EXPECT_LT(vmin, points.second);
            EXPECT_GT(vmax, points.first);
            if (c.model) {
                EXPECT_LT(vmin, field.second);
                EXPECT_GT(vmax, field.first);
            }
            EXPECT_GE(vmin, lo - (hi - lo));
            EXPECT_LE(vmax, hi + (hi - lo));
            ASSERT_EQ(ax.colorbars.size(), 1u);
            EXPECT_NE(ax.colorbars.front().label.find(label), std::string::npos) << ax.colorbars.front().label;
        }
    }
}

namespace {

// What a run wrote that holds values: every CSV table by name, and every
// figure's content (titles, labels, limits, ticks, every artist and colour
// bar with its properties) by the name of its first file. The observations'
// own station series (run_ebas_...) are left out: they hold the values as
// the files give them, in the files' unit, before anything is put into the
// compared unit.
std::map<std::string, std::string> products(const fs::path& out, const std::vector<zem::plot::FigureRecord>& figures) {
    std::map<std::string, std::string> p;
    for (const auto& e : fs::directory_iterator(out)) {
        const std::string name = e.path().filename().string();
        if (e.path().extension() == ".csv" && !name.starts_with("run_ebas_")) {
            p["table " + name] = zem_test::read_file(e.path());
        }
    }
    for (const auto& f : figures) {
        if (f.files.empty()) continue;
        std::string text = f.suptitle;
        for (const auto& ax : f.axes) {
            text += fmt::format("\n{} | {} | {} | {},{} | {},{} | {} | {}", ax.title, ax.x.label, ax.y.label,
                                ax.x.lim.first, ax.x.lim.second, ax.y.lim.first, ax.y.lim.second,
                                fmt::join(ax.x.ticklabels, ","), fmt::join(ax.y.ticklabels, ","));
            for (const auto& a : ax.artists) text += "\n" + a.kind + " " + a.label + " " + a.props.dump();
            for (const auto& a : ax.colorbars) text += "\ncolorbar " + a.label + " " + a.props.dump();
        }
        for (const auto& t : f.texts) text += "\ntext " + t.props.dump();
        p["figure " + fs::path(f.files.front().path).filename().string()] = text;
    }
    return p;
}

// Every label a run's figures show: axes, colour bars.
std::vector<std::string> labels_of(const std::vector<zem::plot::FigureRecord>& figures) {
    std::vector<std::string> labels;
    for (const auto& f : figures) {
        for (const auto& ax : f.axes) {
            labels.push_back(ax.x.label);
            labels.push_back(ax.y.label);
            for (const auto& a : ax.colorbars) labels.push_back(a.label);
        }
    }
    return labels;
}

}  // namespace

// obs_fac 2 scales every observed value once, on every path that puts the
// observations into the compared unit, whatever the target (none, the
// no-conversion targets "n/a", "none" and "-", a unit the files are in, or
// another) and with the observations alone: every table and every figure
// of the run is that of a run on files holding twice the values, compared
// table by table and figure by figure. No figure labels its values with a
// no-conversion target as if it were a unit. On a GHOST network, whose
// loader transforms the values by var_spec instead, no step would apply it:
// the run is refused at its start, naming the key.
TEST(ComparedUnitRun, ObsFacScalesEveryObservedValueOnceOnEveryPath) {
    const fs::path dir = zem_test::scratch_dir("compared_unit_obs_fac");
    write_ozone_archive(dir / "scaled", 1);
    write_ozone_archive(dir / "doubled", 2);
    struct Case {
        const char* name;
        const char* var_spec;
        bool model = true;
        // The observations' own station series charts and value map drawn
        // too, which name the compared unit (as format_unit_scientific
        // writes it); none: not drawn.
        const char* own_charts = nullptr;
    };
    const Case cases[] = {
        {"no target", "O3|go3|O3"},
        {"no target, the observations' station charts", "O3|go3|O3", true, "µg m⁻³"},
        {"target n-a, the observations' station charts", "O3|go3|O3|n/a", true, "ppb"},
        {"observations alone, target ugm3, their station charts", "O3|go3|O3|ug/m3", false, "µg m⁻³"},
        {"target n-a", "O3|go3|O3|n/a"},
        {"target none", "O3|go3|O3|none"},
        {"target dash", "O3|go3|O3|-"},
        {"target ppb", "O3|go3|O3|ppb"},
        {"target ugm3", "O3|go3|O3|ug/m3"},
        {"observations alone, no target", "O3|go3|O3", false},
        {"observations alone, target ugm3", "O3|go3|O3|ug/m3", false},
        {"observations alone, target n-a", "O3|go3|O3|n/a", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::map<std::string, std::string> made[2];
        for (const int doubled : {0, 1}) {
            Value config = run_config(dir / (doubled ? "doubled" : "scaled"), c.var_spec);
            if (c.model) {
                config["processing_steps"] = "surface_map,collocation_map,scatter,taylor,bias_map";
            } else {
                config["use_mod"] = false;
                config["use_collocation"] = false;
                config["save_matched_data"] = false;
                config["show_station_map"] = true;
                config["processing_steps"] = "surface_map";
            }
            if (c.own_charts) {
                config["show_station_timeseries_obs"] = true;
                config["show_station_map"] = true;
            }
            if (!doubled) config["obs_fac"] = 2;
            const fs::path out = dir / c.name / (doubled ? "doubled" : "scaled");
            const Recorded r = recorded_run(out, config);
            ASSERT_EQ(r.status, 0) << r.log << r.err;
            made[doubled] = products(out, r.figures);
            EXPECT_FALSE(r.figures.empty());
            if (c.own_charts) {
                // The observations' own charts (named after their series
                // file, "run_ebas_..."), in the compared unit.
                std::size_t own = 0;
                for (const auto& f : r.figures) {
                    if (f.files.empty() || !fs::path(f.files.front().path).filename().string().starts_with("run_ebas_"))
                        continue;
                    for (const auto& ax : f.axes) {
                        for (const std::string& label : {ax.y.label}) {
                            if (label.find('[') == std::string::npos) continue;
                            ++own;
                            EXPECT_NE(label.find(std::string("[") + c.own_charts + "]"), std::string::npos) << label;
                        }
                        for (const auto& cb : ax.colorbars) {
                            ++own;
                            EXPECT_NE(cb.label.find(std::string("[") + c.own_charts + "]"), std::string::npos)
                                << cb.label;
                        }
                    }
                }
                EXPECT_GE(own, 2u) << "the observations' series charts and value map";
            }
            for (const std::string& label : labels_of(r.figures)) {
                EXPECT_EQ(label.find("n a"), std::string::npos) << label;
                EXPECT_EQ(label.find("n/a"), std::string::npos) << label;
            }
        }
        EXPECT_GE(made[0].size(), c.model ? 8u : 1u);
        for (const auto& [name, content] : made[1]) {
            SCOPED_TRACE(name);
            const auto scaled = made[0].find(name);
            ASSERT_NE(scaled, made[0].end());
            EXPECT_EQ(scaled->second, content);
        }
        EXPECT_EQ(made[0].size(), made[1].size());
    }

    Value ghost = run_config(dir / "scaled", "O3|go3|O3", "ghost-ebas");
    ghost["obs_fac"] = 2;
    const Recorded r = recorded_run(dir / "ghost", ghost);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Configuration key 'obs_fac'"), std::string::npos) << r.err;
}

// Under "daily", exp1 holds no value from 00:00 to 11:00 of the second day:
// its mean of that day is compared with the observations' mean over 12:00
// to 23:00 (the collocated file's O3_obs_paired_exp1, the matched records
// and the pair table). obs_fac 2 scales those observations once, as the
// observations' own: every table and figure of the run is that of a run on
// files holding twice the values, whatever the target. The observations:
// station k's value at hour h of the run 100 * (k + 1) + h, in ppb.
TEST(ComparedUnitRun, ObsFacScalesTheObservationsAnExperimentHoldsOnce) {
    const fs::path dir = zem_test::scratch_dir("compared_unit_obs_fac_held");
    std::vector<int> day_hours;
    for (int h = 0; h < 24; ++h) day_hours.push_back(h);
    std::vector<double> model_hours;
    for (int h = 0; h < 48; ++h) {
        if (h < 24 || h >= 36) model_hours.push_back(h);
    }
    for (const double scale : {1.0, 2.0}) {
        const fs::path archive = dir / (scale == 1 ? "scaled" : "doubled");
        write_network(archive, "ebas", "ozone", "ppb", day_hours, [scale](std::size_t k, int h) {
            return (100.0 * static_cast<double>(k + 1) + h) * scale;
        });
        write_model(archive, "go3", "kg kg-1", kKgKgPerPpb, model_hours);
        zem_test::write_station_file(archive / "stations.csv", kStations);
    }
    // The doubled observations' daily means, in ppb: of every hour, and of
    // the hours exp1 holds (the second day from 12:00, hours 36 to 47).
    std::map<std::pair<std::string, std::string>, double> own, held;
    for (std::size_t k = 0; k < std::size(kStations); ++k) {
        const double base = 100.0 * static_cast<double>(k + 1);
        own[{kStations[k].id, kDays[0]}] = held[{kStations[k].id, kDays[0]}] = 2 * (base + 11.5);
        own[{kStations[k].id, kDays[1]}] = 2 * (base + 35.5);
        held[{kStations[k].id, kDays[1]}] = 2 * (base + 41.5);
    }
    struct Case {
        const char* name;
        const char* var_spec;
        double per_ppb;  // the compared unit's number of 1 ppb
    };
    const Case cases[] = {
        {"no target", "O3|go3|O3", kUgM3PerPpb},
        {"target ppb", "O3|go3|O3|ppb", 1},
        {"target ugm3", "O3|go3|O3|ug/m3", kUgM3PerPpb},
        {"target n-a", "O3|go3|O3|n/a", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto in_unit = [&c](std::map<std::pair<std::string, std::string>, double> v) {
            for (auto& [key, value] : v) value *= c.per_ppb;
            return v;
        };
        std::map<std::string, std::string> made[2];
        for (const int doubled : {0, 1}) {
            SCOPED_TRACE(doubled ? "doubled observations" : "obs_fac 2");
            Value config = run_config(dir / (doubled ? "doubled" : "scaled"), c.var_spec);
            config["processing_steps"] = "surface_map,collocation_map,scatter,taylor,bias_map";
            if (!doubled) config["obs_fac"] = 2;
            const fs::path out = dir / c.name / (doubled ? "doubled" : "scaled");
            const Recorded r = recorded_run(out, config);
            ASSERT_EQ(r.status, 0) << r.log << r.err;
            made[doubled] = products(out, r.figures);
            const zem::io::ReadResult collocated = table_with(out, "_daily_ebas_exp1.");
            expect_near_each(by_station_day(collocated, "O3_obs"), in_unit(own), "collocated observations", 1e-9);
            expect_near_each(by_station_day(collocated, "O3_obs_paired_exp1"), in_unit(held),
                             "collocated observations exp1 holds", 1e-9);
            const zem::io::ReadResult pairs = table_with(out, "_obs_mod_exp1");
            expect_near_each(by_station_day(pairs, "O3_obs", "station_id"), in_unit(held),
                             "pair table observations", 1e-9);
        }
        EXPECT_GE(made[0].size(), 8u);
        EXPECT_EQ(made[0].size(), made[1].size());
        for (const auto& [name, content] : made[1]) {
            SCOPED_TRACE(name);
            const auto scaled = made[0].find(name);
            ASSERT_NE(scaled, made[0].end());
            EXPECT_EQ(scaled->second, content);
        }
    }
}

// Without a conversion ("n/a", "none", "-") each source keeps the unit its
// files give it, and every chart that draws several sources on one axis or
// colour scale names the unit they share, none where they differ: with the
// model in kg kg-1 and the observations in ppb, no chart says ppb or kg/kg
// of the other's values (the collocation map drew 5e-8 beside 25..45 on one
// scale as "kg kg-1"; the station series, regional bias and statistics
// charts labelled both "ppb"); with both in ppb, or with a target, each
// names it; the map of the observations alone names theirs. The values
// drawn are the files': the field 30 to 33 ppb at 0 to 15 E (or that in
// kg/kg), the stations' means 25 and 45 ppb, times obs_fac; the difference
// map exp2 - exp1 of the model alone, exp2's 45 to 49.5 ppb less exp1's
// field (in kg/kg, or in ppb where exp2 is 1.5 times exp1 in kg/kg). One
// warning names every pair of sources in different units that the run sets
// against each other, and the charts that do.
TEST(ComparedUnitRun, WithoutAConversionEveryChartNamesTheUnitItsValuesShare) {
    const fs::path dir = zem_test::scratch_dir("compared_unit_as_read");
    write_ozone_archive(dir / "kgkg", 1);
    write_model(dir / "kgkg", "go3", "kg kg-1", 1.5 * kKgKgPerPpb, {0, 6, 12, 18, 24, 30, 36, 42}, "exp2");
    write_network(dir / "ppb", "ebas", "ozone", "ppb", 1);
    write_model(dir / "ppb", "go3", "ppb", 1);
    zem_test::write_station_file(dir / "ppb" / "stations.csv", kStations);
    write_ozone_archive(dir / "mixed", 1);
    write_model(dir / "mixed", "go3", "ppb", 1.5, {0, 6, 12, 18, 24, 30, 36, 42}, "exp2");
    struct Case {
        const char* name;
        const char* archive;
        const char* var_spec;
        bool model;
        double obs_fac;
        const char* named;      // the unit every chart names, "" for none
        double field_per_ppb;   // the drawn field's number of 1 ppb
        double points_per_ppb;  // the drawn points' number of 1 ppb
        bool observations = true;  // false: the model alone, exp1 and exp2 (1.5 times exp1)
        // Sources in different units compared as they stand: what the one
        // warning at the start says of them (nothing: no warning).
        const char* said = "";
        // The model alone: the range of the difference map exp2 - exp1.
        std::pair<double, double> difference = {};
    };
    const Case cases[] = {
        {"n-a, kg kg-1 against ppb", "kgkg", "O3|go3|O3|n/a", true, 1, "", kKgKgPerPpb, 1, true,
         "the observations are in ppb and exp1 in kg/kg, so the differences, the bias and the statistics of that "
         "experiment subtract"},
        {"none, kg kg-1 against ppb, obs_fac 2", "kgkg", "O3|go3|O3|none", true, 2, "", kKgKgPerPpb, 2, true,
         "the observations are in ppb and exp1 in kg/kg"},
        {"n-a, ppb against ppb", "ppb", "O3|go3|O3|n/a", true, 1, "ppb", 1, 1},
        {"dash, ppb against ppb, obs_fac 2", "ppb", "O3|go3|O3|-", true, 2, "ppb", 1, 2},
        {"target ppb", "kgkg", "O3|go3|O3|ppb", true, 1, "ppb", 1, 1},
        {"observations alone, n-a", "kgkg", "O3|go3|O3|n/a", false, 1, "ppb", 1, 1},
        {"observations alone, dash, obs_fac 2", "kgkg", "O3|go3|O3|-", false, 2, "ppb", 1, 2},
        {"the model alone, n-a", "kgkg", "O3|go3|O3|n/a", true, 1, "kg kg-1", kKgKgPerPpb, 0, false, "",
         {0.5 * 30 * kKgKgPerPpb, 0.5 * 33 * kKgKgPerPpb}},
        {"the model alone, n-a, exp1 in kg kg-1 and exp2 in ppb", "mixed", "O3|go3|O3|n/a", true, 1, "", 1, 0, false,
         "exp2 is in ppb and exp1 in kg/kg, so the difference maps exp2 - exp1 and the scatter of exp1 against exp2 "
         "set values in one unit against values in another",
         {1.5 * 30 - 30 * kKgKgPerPpb, 1.5 * 33 - 33 * kKgKgPerPpb}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Value config = run_config(dir / c.archive, c.var_spec);
        if (c.obs_fac != 1) config["obs_fac"] = c.obs_fac;
        if (!c.observations) {
            config["use_obs"] = false;
            config["use_collocation"] = false;
            config["save_matched_data"] = false;
            config["show_station_timeseries_com"] = false;
            config["experiments"] = "exp1,exp2";
            config["enable_diff_plots"] = true;
            config["processing_steps"] = "surface_map,scatter";
        } else if (c.model) {
            config["processing_steps"] = "collocation_map,scatter,taylor";
            config["show_station_timeseries_com"] = true;
        } else {
            config["use_mod"] = false;
            config["use_collocation"] = false;
            config["save_matched_data"] = false;
            config["show_station_map"] = true;
            config["show_station_timeseries_obs"] = false;
            config["processing_steps"] = "surface_map";
        }
        const fs::path out = dir / c.name;
        const Recorded r = recorded_run(out, config);
        ASSERT_EQ(r.status, 0) << r.log << r.err;
        // Values in two units subtracted from each other are said to be, once.
        EXPECT_EQ(zem_test::count_lines_with(r.log, "converts nothing"), *c.said ? 1u : 0u) << r.log;
        if (*c.said) {
            const std::size_t at = r.log.find("converts nothing");
            const std::size_t from = r.log.rfind('\n', at) == std::string::npos ? 0 : r.log.rfind('\n', at) + 1;
            const std::string line = r.log.substr(from, r.log.find('\n', at) - from);
            EXPECT_NE(line.find(c.said), std::string::npos) << line;
            EXPECT_NE(line.find("WARNING"), std::string::npos) << line;
        }
        const std::string unit =
            *c.named ? "[" + zem::style::format_unit_scientific(std::string(c.named)) + "]" : std::string();
        // The charts of several sources on one axis or scale, and the unit
        // each names: the text in brackets of each axis and colour bar label
        // and of the Taylor diagram's radius.
        const std::vector<std::string> parts =
            !c.observations ? std::vector<std::string>{"_surface_avg_diff", "_surface_scatter_exp1_vs_exp2"}
            : c.model       ? std::vector<std::string>{"_surface_collocation.", "_AA001_minmax", "_BB002_minmax",
                                                       "_regional_mean_minmax", "_regional_bias", "_station_values",
                                                       "_Descriptive_Statistics", "_Error_Metrics",
                                                       "_surface_collocation_scatter_exp1", "_surface_collocation_taylor"}
                            : std::vector<std::string>{"obs_map_O3"};
        for (const std::string& part : parts) {
            SCOPED_TRACE(part);
            const zem::plot::FigureRecord* f = figure_with(r.figures, part);
            ASSERT_NE(f, nullptr) << r.log;
            std::vector<std::string> named;
            for (const auto& ax : f->axes) {
                for (const std::string& label : {ax.x.label, ax.y.label}) {
                    if (label.find('[') != std::string::npos) named.push_back(label.substr(label.find('[')));
                }
                for (const auto& cb : ax.colorbars) {
                    if (cb.label.find('[') != std::string::npos) named.push_back(cb.label.substr(cb.label.find('[')));
                }
            }
            for (const auto& t : f->texts) {
                const std::string text = t.props.value("text", "");
                if (text.starts_with("Standard Deviation") && text.find('[') != std::string::npos) {
                    named.push_back(text.substr(text.find('[')));
                }
            }
            for (std::string& n : named) n = n.substr(0, n.find(']') + 1);  // "[ppb] (×10⁻⁹)": "[ppb]"
            if (unit.empty()) {
                EXPECT_TRUE(named.empty()) << fmt::format("{}", fmt::join(named, ", "));
            } else {
                ASSERT_FALSE(named.empty());
                for (const std::string& n : named) EXPECT_EQ(n, unit);
            }
        }
        if (!c.observations) {
            const zem::plot::FigureRecord* diff = figure_with(r.figures, "_surface_avg_diff");
            ASSERT_NE(diff, nullptr);
            bool drew = false;
            for (const auto& a : diff->axes.front().artists) {
                if (!a.props.contains("value_range")) continue;
                drew = true;
                const double shown = shown_factor(*diff);  // the values as shown times the colour bar's factor
                EXPECT_NEAR(a.props["value_range"][0].get<double>() * shown, c.difference.first, 1e-6 * c.difference.first);
                EXPECT_NEAR(a.props["value_range"][1].get<double>() * shown, c.difference.second,
                            1e-6 * c.difference.second);
            }
            EXPECT_TRUE(drew);
            continue;
        }
        // The maps' values: the field and the points, each in its unit.
        const zem::plot::FigureRecord* map = figure_with(r.figures, c.model ? "_surface_collocation." : "obs_map_O3");
        ASSERT_NE(map, nullptr);
        bool drew_points = false;
        for (const auto& a : map->axes.front().artists) {
            if (!a.props.contains("value_range")) continue;
            const bool points = a.kind == "scatter";
            drew_points = drew_points || points;
            const double per_ppb = points ? c.points_per_ppb : c.field_per_ppb;
            const std::pair<double, double> want = points ? std::pair{25 * per_ppb, 45 * per_ppb}
                                                          : std::pair{30 * per_ppb, 33 * per_ppb};
            EXPECT_NEAR(a.props["value_range"][0].get<double>(), want.first, 1e-9 * want.first) << a.kind;
            EXPECT_NEAR(a.props["value_range"][1].get<double>(), want.second, 1e-9 * want.second) << a.kind;
        }
        EXPECT_TRUE(drew_points);
    }
}

namespace {

// Every unit a run's figures name: the text in brackets of each axis label,
// colour bar label and the Taylor diagram's radius text, by figure.
std::vector<std::pair<std::string, std::string>> named_units(const std::vector<zem::plot::FigureRecord>& figures) {
    std::vector<std::pair<std::string, std::string>> named;
    for (const auto& f : figures) {
        if (f.files.empty()) continue;
        const std::string name = fs::path(f.files.front().path).filename().string();
        std::vector<std::string> labels;
        for (const auto& ax : f.axes) {
            labels.push_back(ax.x.label);
            labels.push_back(ax.y.label);
            for (const auto& cb : ax.colorbars) labels.push_back(cb.label);
        }
        for (const auto& t : f.texts) {
            const std::string text = t.props.value("text", "");
            if (text.starts_with("Standard Deviation")) labels.push_back(text);
        }
        for (const std::string& label : labels) {
            const auto open = label.find('[');
            if (open == std::string::npos) continue;
            named.emplace_back(name, label.substr(open, label.find(']', open) + 1 - open));
        }
    }
    return named;
}

}  // namespace

// A target unit that is a plain number ("1e-9", "1e-6", "1", "%") is read
// as the ratio the catalogue's unit of the variable says (ozone: by mass,
// "1e-09 kg/kg"), the unit every table of a run with observations holds:
// every chart draws its values in it and names it, with or without
// observations. Without observations the maps kept the fields in kg/kg
// ("Map of O3 kept in kg/kg: Cannot convert units from 'kg/kg' to '1e-9'")
// and the scatter of the experiments failed (exit 1). The values: the
// model's 30 to 33 ppb at 0 to 15 E (exp2 1.5 times them), the stations'
// 20 to 50 ppb, each put into the unit by hand (1 ppb of ozone is 1e-9 x
// 47.9982 / 28.9647 kg/kg).
TEST(ComparedUnitRun, APlainNumberTargetIsTheCataloguesRatioOnEveryChart) {
    const fs::path dir = zem_test::scratch_dir("compared_unit_plain_number");
    struct Case {
        const char* name;
        const char* network;  // "ebas" (NetCDF), "castnet" (CSV); none: the model alone
        bool grib;            // the model's files in GRIB, else NetCDF
        const char* target;
        const char* unit;     // as the tables name it
        double per_ppb;       // its number of 1 ppb
    };
    const Case cases[] = {
        {"1e-9, a NetCDF network", "ebas", false, "1e-9", "1e-09 kg/kg", kKgKgPerPpb / 1e-9},
        {"1e-6, a CSV network", "castnet", false, "1e-6", "1e-06 kg/kg", kKgKgPerPpb / 1e-6},
        {"1, a CSV network, the model in GRIB", "castnet", true, "1", "kg/kg", kKgKgPerPpb},
        {"percent, a NetCDF network, the model in GRIB", "ebas", true, "%", "0.01 kg/kg", kKgKgPerPpb / 0.01},
        {"1e-9, the model alone", nullptr, false, "1e-9", "1e-09 kg/kg", kKgKgPerPpb / 1e-9},
        {"1, the model alone in GRIB", nullptr, true, "1", "kg/kg", kKgKgPerPpb},
        {"percent, the model alone", nullptr, false, "%", "0.01 kg/kg", kKgKgPerPpb / 0.01},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path archive = dir / c.name / "archive";
        if (c.network && std::string(c.network) == "castnet") write_csv_network(archive, 1);
        else write_network(archive, "ebas", "ozone", "ppb", 1);
        for (const auto& [exp, scale] : {std::pair{"exp1", 1.0}, std::pair{"exp2", 1.5}}) {
            if (c.grib) write_grib_model(archive, exp, scale * kKgKgPerPpb);
            else write_model(archive, "go3", "kg kg-1", scale * kKgKgPerPpb, {0, 6, 12, 18, 24, 30, 36, 42}, exp);
        }
        zem_test::write_station_file(archive / "stations.csv", kStations);
        Value config = run_config(archive, std::string("O3|go3|O3|") + c.target, c.network ? c.network : "ebas");
        if (c.network) {
            config["experiments"] = "exp1";
            config["show_station_timeseries_obs"] = true;
            config["show_station_map"] = true;
            config["processing_steps"] = "collocation_map,scatter,taylor,bias_map";
        } else {
            config["use_obs"] = false;
            config["use_collocation"] = false;
            config["save_matched_data"] = false;
            config["show_station_timeseries_com"] = false;
            config["experiments"] = "exp1,exp2";
            config["exp_labels"] = "A,B";
            config["enable_diff_plots"] = true;
            config["processing_steps"] = "surface_map,scatter";
        }
        const fs::path out = dir / c.name / "out";
        const Recorded r = recorded_run(out, config);
        ASSERT_EQ(r.status, 0) << r.log << r.err;
        EXPECT_EQ(zem_test::count_lines_with(r.log, "ERROR"), 0u) << r.log;
        EXPECT_EQ(zem_test::count_lines_with(r.log, "kept in"), 0u) << r.log;

        // Every chart names the unit its values are in.
        const std::string unit = "[" + zem::style::format_unit_scientific(std::string(c.unit)) + "]";
        const auto named = named_units(r.figures);
        EXPECT_GE(named.size(), c.network ? 10u : 5u);
        for (const auto& [figure, n] : named) EXPECT_EQ(n, unit) << figure;

        // The values drawn: the fields, the difference and the points of
        // each scatter, in that unit (GRIB's 32-bit floats to 1e-7).
        // (a map's values as shown times the factor its colour bar names).
        const auto expect_range = [&](const Value& range, double factor, double lo, double hi,
                                      const std::string& what) {
            ASSERT_TRUE(range.is_array() && range.size() == 2) << what;
            EXPECT_NEAR(range[0].get<double>() * factor, lo * c.per_ppb, 1e-7 * lo * c.per_ppb) << what;
            EXPECT_NEAR(range[1].get<double>() * factor, hi * c.per_ppb, 1e-7 * hi * c.per_ppb) << what;
        };
        const auto drawn = [&](const std::string& part, const std::string& kind, double lo, double hi,
                               const char* range = "value_range") {
            SCOPED_TRACE(part + " " + range);
            const zem::plot::FigureRecord* f = figure_with(r.figures, part);
            ASSERT_NE(f, nullptr) << r.log;
            const zem::plot::ArtistRecord* a = nullptr;
            for (const auto& artist : f->axes.front().artists)
                if (artist.kind == kind && a == nullptr) a = &artist;
            ASSERT_NE(a, nullptr);
            expect_range(a->props[range], shown_factor(*f), lo, hi, part);
        };
        if (c.network) {
            drawn("_surface_collocation.", "contourf", 30, 33);
            drawn("_surface_collocation.", "scatter", 25, 45);  // the stations' means
            // exp1 against the observations, station by station and day by day.
            drawn("_surface_collocation_scatter_exp1", "scatter", 20, 50, "x_range");
            drawn("_surface_collocation_scatter_exp1", "scatter", 31, 32, "y_range");
        } else {
            drawn("run_exp1_map_O3_", "contourf", 30, 33);
            drawn("run_exp2_map_O3_", "contourf", 45, 49.5);
            drawn("_surface_avg_diff", "contourf", 15, 16.5);
            // exp1 against the reference exp2, cell by cell.
            drawn("_surface_scatter_exp1_vs_exp2", "scatter", 45, 49.5, "x_range");
            drawn("_surface_scatter_exp1_vs_exp2", "scatter", 30, 33, "y_range");
        }
    }
}

// Every table names the unit of its values, the matched records too: the
// observations' matched file and each experiment's name the unit their
// values are in, the compared unit (the target read as the catalogue reads
// it, else the catalogue's ug/m3), or with "n/a" each its own (the
// observations' ppb, exp1's kg kg-1 as kg/kg), as the pair tables name them; in CSV a
// "# zem-units" line before the header, in NetCDF the variable's units
// attribute. The pair tables, made from the matched files, read them as
// before. The values: the observations AA001 20, 30 and BB002 40, 50 ppb on
// 1 and 2 January, exp1's daily means 31 (AA001, 5 E) and 32 (BB002, 10 E)
// ppb, each times the unit's number of 1 ppb.
TEST(ComparedUnitRun, EveryMatchedFileNamesTheUnitOfItsValues) {
    const fs::path dir = zem_test::scratch_dir("compared_unit_matched");
    write_ozone_archive(dir, 1);
    struct Case {
        const char* name;
        const char* var_spec;
        const char* obs_unit;
        double obs_per_ppb;
        const char* exp_unit;
        double exp_per_ppb;
        const char* format = "csv";
    };
    const Case cases[] = {
        {"no target", "O3|go3|O3", "ug/m3", kUgM3PerPpb, "ug/m3", kUgM3PerPpb},
        {"target ppb", "O3|go3|O3|ppb", "ppb", 1, "ppb", 1},
        {"target 1e-9", "O3|go3|O3|1e-9", "1e-09 kg/kg", kKgKgPerPpb / 1e-9, "1e-09 kg/kg", kKgKgPerPpb / 1e-9},
        {"target n-a", "O3|go3|O3|n/a", "ppb", 1, "kg/kg", kKgKgPerPpb},
        {"no target, NetCDF", "O3|go3|O3", "ug/m3", kUgM3PerPpb, "ug/m3", kUgM3PerPpb, "nc"},
        {"target n-a, NetCDF", "O3|go3|O3|n/a", "ppb", 1, "kg/kg", kKgKgPerPpb, "nc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Value config = run_config(dir, c.var_spec);
        config["save_data_format"] = c.format;
        config["processing_steps"] = "";
        const fs::path out = dir / c.name;
        const Recorded r = recorded_run(out, config);
        ASSERT_EQ(r.status, 0) << r.log << r.err;
        const std::string base = (out / "run_EU_O3_daily_matched_").string();
        for (const bool obs : {true, false}) {
            SCOPED_TRACE(obs ? "observations" : "exp1");
            const std::string want_unit = obs ? c.obs_unit : c.exp_unit;
            const double per = obs ? c.obs_per_ppb : c.exp_per_ppb;
            const zem_test::Values want =
                obs ? zem_test::Values{{{"AA001", "2024-01-01"}, 20 * per}, {{"AA001", "2024-01-02"}, 30 * per},
                                       {{"BB002", "2024-01-01"}, 40 * per}, {{"BB002", "2024-01-02"}, 50 * per}}
                    : zem_test::Values{{{"AA001", "2024-01-01"}, 31 * per}, {{"AA001", "2024-01-02"}, 31 * per},
                                       {{"BB002", "2024-01-01"}, 32 * per}, {{"BB002", "2024-01-02"}, 32 * per}};
            const std::string file = base + (obs ? "obs" : "exp1");
            if (std::string(c.format) == "nc") {
                ASSERT_TRUE(fs::exists(file + ".nc")) << r.log;
                const zem::Dataset ds = zem::open_netcdf(file + ".nc");
                ASSERT_TRUE(ds.contains("O3"));
                EXPECT_EQ(ds["O3"].attrs.value("units", ""), want_unit);
                continue;
            }
            ASSERT_TRUE(fs::exists(file + ".csv")) << r.log;
            EXPECT_TRUE(zem_test::read_file(file + ".csv").starts_with("# zem-units: {\"O3\":\"" + want_unit + "\"}\n"))
                << zem_test::read_file(file + ".csv").substr(0, 80);
            const zem::io::ReadResult matched = zem::io::read_data(file, "csv", true);
            EXPECT_EQ(unit_of(matched, "O3"), want_unit);
            expect_near_each(by_station_day(matched, "O3"), want, "matched", 1e-9);
            // The pair table, joined from the matched files, holds their values and names their units.
            const zem::io::ReadResult pairs = table_with(out, "_obs_mod_exp1");
            EXPECT_EQ(unit_of(pairs, obs ? "O3_obs" : "O3_mod"), want_unit);
            expect_near_each(by_station_day(pairs, obs ? "O3_obs" : "O3_mod", "station_id"), want, "pair table", 1e-9);
        }
    }
}

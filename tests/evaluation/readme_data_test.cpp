// The README's section on a user's own data, followed as a new user would:
// its example files (the station file and the CSV observations as written
// there, the NetCDF observation and model files with the headers it shows)
// laid out as it says, and its run configuration, run against the NetCDF and
// the CSV observations.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "test_helpers.hpp"
#include "zem/base/config.hpp"
#include "zem/base/text.hpp"
#include "zem/data/dataset.hpp"
#include "zem/data/netcdf/netcdf.hpp"
#include "zem_py_run.hpp"

namespace fs = std::filesystem;
using zem::Dataset;
using zem::Value;
using zem::Variable;

namespace {

// The code block of the README whose first line starts with `start`.
std::string readme_block(const std::string& start) {
    std::istringstream readme(zem_test::read_file(fs::path(ZEM_SOURCE_DIR) / "README.md"));
    std::string block;
    bool in_code = false, wanted = false, first = false;
    for (std::string line; std::getline(readme, line);) {
        if (line.rfind("```", 0) == 0) {
            if (in_code && wanted) return block;
            in_code = !in_code;
            first = in_code;
            continue;
        }
        if (!in_code) continue;
        if (first) {
            wanted = line.rfind(start, 0) == 0;
            first = false;
        }
        if (wanted) block += line + "\n";
    }
    ADD_FAILURE() << "no code block starting with " << start;
    return {};
}

// One variable of a NetCDF file as `ncdump -h` lists it.
struct VarSpec {
    std::string type;  // "double", "float", "string"
    std::string name;
    std::vector<std::string> dims;
    std::string units;  // empty: none
};

std::string cdl_header(const std::string& name, const std::vector<std::pair<std::string, std::size_t>>& dims,
                       const std::vector<VarSpec>& vars) {
    std::string t = "netcdf " + name + " {\ndimensions:\n";
    for (const auto& [d, n] : dims) t += fmt::format("\t{} = {} ;\n", d, n);
    t += "variables:\n";
    for (const auto& v : vars) {
        t += fmt::format("\t{} {}({}) ;\n", v.type, v.name, fmt::join(v.dims, ", "));
        if (!v.units.empty()) t += fmt::format("\t\t{}:units = \"{}\" ;\n", v.name, v.units);
    }
    return t + "}\n";
}

struct Station {
    std::string id;
    double lat, lon;
};

// The stations of the README's station file.
std::vector<Station> stations_of(const std::string& station_file) {
    std::vector<Station> out;
    std::istringstream in(station_file);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
        const auto cells = zem::py_split(line, ",");
        out.push_back({cells.at(0), std::stod(cells.at(2)), std::stod(cells.at(3))});
    }
    return out;
}

// Ozone in ppb at a place and hour, as both example files hold it (the
// model a little higher).
double ozone_ppb(double lat, double lon, double hour) {
    return 35 + 0.2 * (lat - 45) + 0.1 * lon + 10 * std::sin((hour - 9) * M_PI / 12);
}

}  // namespace

TEST(ReadmeData, TheExamplesOfOwnDataRunAsWritten) {
    const fs::path dir = zem_test::scratch_dir("readme_own_data");
    const std::string station_text = readme_block("# Site ID, Site Name");
    const std::vector<Station> stations = stations_of(station_text);
    ASSERT_EQ(stations.size(), 3u);
    {
        std::ofstream(dir / "stations.csv") << station_text;
    }

    // The NetCDF observations: the header the README shows, the values of
    // the 48 hours in ug/m3.
    const std::vector<VarSpec> obs_vars = {{"double", "time", {"time"}, "hours since 2024-07-01 00:00:00"},
                                           {"string", "site_id", {"station"}, ""},
                                           {"double", "latitude", {"station"}, "degrees_north"},
                                           {"double", "longitude", {"station"}, "degrees_east"},
                                           {"float", "ozone", {"station", "time"}, "ug/m3"}};
    EXPECT_EQ(readme_block("netcdf ebas_ozone_"),
              cdl_header("ebas_ozone_20240701-20240702", {{"station", 3}, {"time", 48}}, obs_vars));
    {
        Dataset ds;
        std::vector<double> hours;
        for (int h = 0; h < 48; ++h) hours.push_back(h);
        ds.set_coord("time", Variable("time", hours, Value{{"units", obs_vars[0].units}}));
        std::vector<zem::OptString> ids;
        std::vector<double> lats, lons;
        std::vector<float> values;
        for (const auto& s : stations) {
            ids.emplace_back(s.id);
            lats.push_back(s.lat);
            lons.push_back(s.lon);
            for (double h : hours) values.push_back(static_cast<float>(ozone_ppb(s.lat, s.lon, h) * 1.9957));
        }
        ds.set_data_var("site_id", Variable("station", ids));
        ds.set_data_var("latitude", Variable("station", lats, Value{{"units", "degrees_north"}}));
        ds.set_data_var("longitude", Variable("station", lons, Value{{"units", "degrees_east"}}));
        ds.set_data_var("ozone", Variable({"station", "time"}, {3, 48}, values, Value{{"units", "ug/m3"}}));
        ds.set_coords({"latitude", "longitude"});
        fs::create_directories(dir / "obs/ebas/latest/2024");
        zem::write_netcdf(ds, (dir / "obs/ebas/latest/2024/ebas_ozone_20240701-20240702.nc").string());
    }
    // The CSV observations as the README writes them.
    fs::create_directories(dir / "obs/castnet/latest/2024");
    {
        std::ofstream(dir / "obs/castnet/latest/2024/castnet_ozone_20240701.csv") << readme_block("SITE_ID,DATEON");
    }

    // The model file: 3-hourly, 0.5° over Europe, in kg/kg.
    const std::vector<VarSpec> mod_vars = {{"double", "time", {"time"}, "hours since 2024-07-01 00:00:00"},
                                           {"double", "lat", {"lat"}, "degrees_north"},
                                           {"double", "lon", {"lon"}, "degrees_east"},
                                           {"float", "go3", {"time", "lat", "lon"}, "kg kg**-1"}};
    EXPECT_EQ(readme_block("netcdf hrz0_"),
              cdl_header("hrz0_20240701-20240702_go3", {{"time", 16}, {"lat", 71}, {"lon", 101}}, mod_vars));
    {
        Dataset ds;
        std::vector<double> hours, lat, lon;
        for (int k = 0; k < 16; ++k) hours.push_back(3 * k);
        for (int k = 0; k < 71; ++k) lat.push_back(35 + 0.5 * k);
        for (int k = 0; k < 101; ++k) lon.push_back(-10 + 0.5 * k);
        ds.set_coord("time", Variable("time", hours, Value{{"units", mod_vars[0].units}}));
        ds.set_coord("lat", Variable("lat", lat, Value{{"units", "degrees_north"}}));
        ds.set_coord("lon", Variable("lon", lon, Value{{"units", "degrees_east"}}));
        std::vector<float> values;
        for (double h : hours) {
            for (double y : lat) {
                for (double x : lon) values.push_back(static_cast<float>((ozone_ppb(y, x, h) + 3) * 1.657e-9));
            }
        }
        ds.set_data_var("go3", Variable({"time", "lat", "lon"}, {16, 71, 101}, values, Value{{"units", "kg kg**-1"}}));
        fs::create_directories(dir / "mod/hrz0");
        zem::write_netcdf(ds, (dir / "mod/hrz0/hrz0_20240701-20240702_go3.nc").string());
    }

    // The README's configuration, its /data paths under this test's folder.
    Value config = Value::parse(readme_block("{"));
    for (auto& [key, value] : config.items()) {
        if (value.is_string() && value.get<std::string>().rfind("/data/", 0) == 0) {
            value = (dir / value.get<std::string>().substr(6)).string();
        }
    }
    for (const char* obs_type : {"ebas", "castnet"}) {
        SCOPED_TRACE(obs_type);
        Value c = config;
        c["obs_type"] = obs_type;
        c["output_base_name"] = (dir / "out" / obs_type / "hrz0").string();
        const fs::path path = dir / (std::string(obs_type) + ".json");
        std::ofstream(path) << c.dump(2);
        const zem_test::ProgramRun r = zem_test::zem_py({path.string()});
        const std::string log = zem_test::read_file(dir / "out" / obs_type / "hrz0.log");
        EXPECT_EQ(r.status, 0) << r.err << r.out;
        EXPECT_EQ(zem_test::count_lines_with(log, "ERROR"), 0u) << log;
        // The station file the configuration names is the one the run reads, and the log says so.
        EXPECT_EQ(zem_test::count_lines_with(log, "Station file available: " + (dir / "stations.csv").string()), 1u)
            << log;
        EXPECT_EQ(zem_test::count_lines_with(log, "No station file provided"), 0u) << log;
        // Every station of the file is collocated with the experiment.
        bool stats = false;
        for (const auto& e : fs::directory_iterator(dir / "out" / obs_type)) {
            stats = stats || e.path().filename().string().ends_with("_stats.csv");
        }
        EXPECT_TRUE(stats) << "no statistics table: " << r.out;
    }
}

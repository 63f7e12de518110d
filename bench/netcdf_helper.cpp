// The files and the reading of bench/netcdf_helper.sh: one European field
// on pressure levels, hourly for a month, in files that zem's own reader
// leaves to netCDF-C (they hold an enum variable besides), so that the
// helper process reads them. The same numbers in the usual order of the
// axes, go3(time, plev, lat, lon), and with the level last,
// go3(time, lat, lon, plev), each in chunks of one step (and level, in the
// usual order):
//
//   deflated  0.25 degrees (153 x 289), 4 levels, 744 steps, shuffled and
//             deflated (level 4)
//   plain     0.5 degrees (77 x 145), 20 levels, 744 steps, no filter
//
//   netcdf_helper write DIR [--size full|small]
//       writes DIR/<case>_<order>.nc (order: usual or last); a file already
//       there is kept. small: 2 degrees, 96 steps.
//   netcdf_helper read FILE
//       reads FILE as a station extraction does (every step, the level
//       nearest the surface alone, through open_netcdf on a plan) and
//       prints the number of values, their sum and the seconds taken.
#include <netcdf.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "zem/data/netcdf/netcdf.hpp"

namespace fs = std::filesystem;

namespace {

void ok(int status, const std::string& what) {
    if (status != NC_NOERR) throw std::runtime_error(what + ": " + nc_strerror(status));
}

struct Shape {
    std::size_t nt, nl, ny, nx;
    double step;
    bool deflated;
};

// Ozone in ppb at step t, level k, grid point (y, x): smooth in every
// direction, as model output is (so that it deflates as theirs does).
float ozone(const Shape& s, std::size_t t, std::size_t k, std::size_t y, std::size_t x) {
    const double lat = 34.0 + s.step * static_cast<double>(y), lon = -26.0 + s.step * static_cast<double>(x);
    const double h = static_cast<double>(t);
    const double v = 35.0 + 0.25 * (lat - 50.0) + 8.0 * std::sin(2.0 * M_PI * (h + lon / 15.0 - 9.0) / 24.0) +
                     6.0 * std::sin(2.0 * M_PI * (lon / 20.0 - h / 72.0) + lat / 10.0) + 3.0 * static_cast<double>(k);
    return static_cast<float>(std::round(v * 64.0) / 64.0);
}

void write_case(const fs::path& path, const Shape& s, bool level_last) {
    const fs::path part = path.string() + ".part";
    int nc = -1;
    ok(nc_create(part.c_str(), NC_CLOBBER | NC_NETCDF4, &nc), part.string());
    int dt, dl, dy, dx;
    ok(nc_def_dim(nc, "time", s.nt, &dt), "time");
    ok(nc_def_dim(nc, "plev", s.nl, &dl), "plev");
    ok(nc_def_dim(nc, "lat", s.ny, &dy), "lat");
    ok(nc_def_dim(nc, "lon", s.nx, &dx), "lon");
    int vt, vl, vy, vx, vf, vq;
    ok(nc_def_var(nc, "time", NC_DOUBLE, 1, &dt, &vt), "time");
    const char* units = "hours since 2024-01-01 00:00:00";
    ok(nc_put_att_text(nc, vt, "units", std::strlen(units), units), "units");
    ok(nc_def_var(nc, "plev", NC_DOUBLE, 1, &dl, &vl), "plev");
    ok(nc_put_att_text(nc, vl, "units", 2, "Pa"), "units");
    ok(nc_put_att_text(nc, vl, "standard_name", 12, "air_pressure"), "standard_name");
    ok(nc_def_var(nc, "lat", NC_DOUBLE, 1, &dy, &vy), "lat");
    ok(nc_put_att_text(nc, vy, "units", 13, "degrees_north"), "units");
    ok(nc_def_var(nc, "lon", NC_DOUBLE, 1, &dx, &vx), "lon");
    ok(nc_put_att_text(nc, vx, "units", 12, "degrees_east"), "units");
    const int usual[4] = {dt, dl, dy, dx}, last[4] = {dt, dy, dx, dl};
    ok(nc_def_var(nc, "go3", NC_FLOAT, 4, level_last ? last : usual, &vf), "go3");
    ok(nc_put_att_text(nc, vf, "units", 3, "ppb"), "units");
    const std::size_t chunk_usual[4] = {1, 1, s.ny, s.nx}, chunk_last[4] = {1, s.ny, s.nx, s.nl};
    ok(nc_def_var_chunking(nc, vf, NC_CHUNKED, level_last ? chunk_last : chunk_usual), "chunks");
    if (s.deflated) ok(nc_def_var_deflate(nc, vf, 1, 1, 4), "deflate");
    // A quality flag of an enum type: zem's own reader leaves the file to
    // netCDF-C.
    nc_type flag_t = 0;
    ok(nc_def_enum(nc, NC_UBYTE, "quality_t", &flag_t), "enum");
    const unsigned char good = 0;
    ok(nc_insert_enum(nc, flag_t, "good", &good), "enum member");
    ok(nc_def_var(nc, "quality", flag_t, 1, &dt, &vq), "quality");
    ok(nc_enddef(nc), "enddef");
    std::vector<double> coord(s.nt);
    for (std::size_t t = 0; t < s.nt; ++t) coord[t] = static_cast<double>(t);
    ok(nc_put_var_double(nc, vt, coord.data()), "time");
    coord.resize(s.nl);
    for (std::size_t k = 0; k < s.nl; ++k) coord[k] = 100000.0 - 2000.0 * static_cast<double>(k);
    ok(nc_put_var_double(nc, vl, coord.data()), "plev");
    coord.resize(s.ny);
    for (std::size_t y = 0; y < s.ny; ++y) coord[y] = 34.0 + s.step * static_cast<double>(y);
    ok(nc_put_var_double(nc, vy, coord.data()), "lat");
    coord.resize(s.nx);
    for (std::size_t x = 0; x < s.nx; ++x) coord[x] = -26.0 + s.step * static_cast<double>(x);
    ok(nc_put_var_double(nc, vx, coord.data()), "lon");
    std::vector<unsigned char> flags(s.nt, 0);
    ok(nc_put_var(nc, vq, flags.data()), "quality");
    std::vector<float> step(s.nl * s.ny * s.nx);
    for (std::size_t t = 0; t < s.nt; ++t) {
        for (std::size_t k = 0; k < s.nl; ++k) {
            for (std::size_t y = 0; y < s.ny; ++y) {
                for (std::size_t x = 0; x < s.nx; ++x) {
                    const std::size_t at = level_last ? (y * s.nx + x) * s.nl + k : (k * s.ny + y) * s.nx + x;
                    step[at] = ozone(s, t, k, y, x);
                }
            }
        }
        const std::size_t start[4] = {t, 0, 0, 0};
        const std::size_t count_usual[4] = {1, s.nl, s.ny, s.nx}, count_last[4] = {1, s.ny, s.nx, s.nl};
        ok(nc_put_vara_float(nc, vf, start, level_last ? count_last : count_usual, step.data()), "go3");
    }
    ok(nc_close(nc), "close");
    fs::rename(part, path);
}

int write(const fs::path& dir, bool small) {
    fs::create_directories(dir);
    const double deflated_step = small ? 2.0 : 0.25, plain_step = small ? 2.0 : 0.5;
    const std::size_t steps = small ? 96 : 744;
    const auto cells = [](double step, double span) { return static_cast<std::size_t>(std::lround(span / step)) + 1; };
    const Shape deflated{steps, 4, cells(deflated_step, 38.0), cells(deflated_step, 72.0), deflated_step, true};
    const Shape plain{steps, 20, cells(plain_step, 38.0), cells(plain_step, 72.0), plain_step, false};
    for (const auto& [name, shape] : {std::pair{"deflated", deflated}, std::pair{"plain", plain}}) {
        for (const bool last : {false, true}) {
            const fs::path path = dir / fmt::format("{}_{}.nc", name, last ? "last" : "usual");
            if (fs::exists(path)) continue;
            std::fprintf(stderr, "netcdf_helper: writing %s\n", path.c_str());
            write_case(path, shape, last);
        }
    }
    return 0;
}

int read(const std::string& path) {
    const auto t0 = std::chrono::steady_clock::now();
    zem::NetcdfNarrowing narrowing;
    narrowing.fields = {"go3"};
    narrowing.plan = [](const zem::FileHeader&) {
        return zem::ReadPlan{.time_dim = "time", .steps = std::nullopt, .level_dim = "plev",
                             .levels = std::vector<std::size_t>{0}, .levels_left_out = true};
    };
    const zem::Dataset ds = zem::open_netcdf(path, false, narrowing);
    const std::vector<double> values = ds["go3"].to_doubles();
    double sum = 0;
    for (const double v : values) sum += v;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("%zu values, sum %.6f, %.2f s\n", values.size(), sum, seconds);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        if (argc >= 3 && std::strcmp(argv[1], "write") == 0) {
            const bool small = argc >= 5 && std::strcmp(argv[3], "--size") == 0 && std::strcmp(argv[4], "small") == 0;
            return write(argv[2], small);
        }
        if (argc == 3 && std::strcmp(argv[1], "read") == 0) return read(argv[2]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "netcdf_helper: %s\n", e.what());
        return 1;
    }
    std::fprintf(stderr, "usage: netcdf_helper write DIR [--size full|small] | netcdf_helper read FILE\n");
    return 2;
}

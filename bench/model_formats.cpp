// The model files of bench/model_formats.sh: one global field on many
// pressure levels, written as netCDF-4 with its level dimension named
// `plev`, `level` and `lev`, as a classic file (64-bit offset, time as the
// record dimension), as a netCDF-4 file on `plev` that zem's own reader
// leaves to netCDF-C (it holds an enum variable besides), with its level
// axis after the grid (go3(time, lat, lon, plev)) as netCDF-4 in chunks of
// one step and as a classic file, and as GRIB 2 (16-bit packing), all
// holding the same
// numbers: every value is a whole multiple of 2^-39 kg/kg spanning fewer
// than 2^16 of them in each message, so that the GRIB packing keeps it
// exactly and float32 holds it exactly too. The writer checks that every
// packed message decodes to the values the NetCDF files hold.
//
//   model_formats DIR [--size full|small|quarter|quarter360|tenth_two_turns|twentieth] [CASE...]
//
// full: 0.4 degrees (451 x 900), 60 levels, 30 daily steps (2.92 GB per
// NetCDF file); small: 2 degrees (91 x 180), 20 levels, 30 daily steps;
// quarter: 0.25 degrees (721 x 1440), 37 levels, 2 daily steps (307 MB);
// quarter360: the same grid stored to 360 degrees (721 x 1441, the first
// meridian at both ends, as GRIB's last longitude 360), for
// bench/grid_to_360.sh; tenth_two_turns: a 0.1-degree grid stored twice
// round the globe (1801 x 7200, longitudes 0 to 719.9, as GRIB 1's signed
// longitudes hold them), 1 level, 4 daily steps, and twentieth: a grid of
// as many points once round it (0.05 degrees east, 0.1 north), for
// bench/meridian_turns.sh.
// Writes DIR/<case>/exp1/exp1_20240101-20240130_go3.{nc,grib} for the
// cases named (default: every case: plev, level, lev, classic, netcdfc,
// grib, plev_last and classic_last; grib1, GRIB 1 of the same packing, is
// written only when named); a file already there is kept.
#include <eccodes.h>
#include <netcdf.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace fs = std::filesystem;

namespace {

struct Size {
    std::size_t ny, nx, nl, nt;
    double step;      // degrees
    double lon_step;  // degrees; the latitudes' step where 0
    double dx() const { return lon_step > 0 ? lon_step : step; }
};

void ok(int status, const std::string& what) {
    if (status != NC_NOERR) throw std::runtime_error(what + ": " + nc_strerror(status));
}

// Pressure levels in hPa, top first: whole hPa, so that GRIB's `level`
// holds them exactly.
std::vector<long> levels_hpa(const Size& s) {
    std::vector<long> out;
    const long step = s.nl > 1 ? 944 / static_cast<long>(s.nl - 1) : 0;
    for (std::size_t k = 0; k < s.nl; ++k) out.push_back(1000 - step * static_cast<long>(s.nl - 1 - k));
    return out;
}

// One time step and level, latitudes south to north: ozone of 30 to 80 ppb
// as mass mixing ratio in whole steps of 2^-39, smooth in every direction.
void field(const Size& s, std::size_t t, std::size_t k, std::vector<float>& out) {
    out.resize(s.ny * s.nx);
    const double unit = std::ldexp(1.0, -39);
    const double aloft = 20.0 * static_cast<double>(s.nl - 1 - k) / static_cast<double>(std::max<std::size_t>(s.nl - 1, 1));
    const double wave = 4.0 * std::sin(2.0 * M_PI * static_cast<double>(t) / 7.0);
    for (std::size_t y = 0; y < s.ny; ++y) {
        const double lat = -90.0 + s.step * static_cast<double>(y);
        const double lat_part = 10.0 * std::cos(lat * M_PI / 180.0);
        for (std::size_t x = 0; x < s.nx; ++x) {
            const double lon = s.dx() * static_cast<double>(x);
            const double ppb = 40.0 + lat_part + 5.0 * std::sin(lon * M_PI / 90.0) + wave + aloft;
            out[y * s.nx + x] = static_cast<float>(std::round(ppb * 1.657e-9 / unit) * unit);
        }
    }
}

// `by_netcdf_c`: with a variable of an enum type (a quality flag per
// step), which zem's own reader leaves to netCDF-C. `level_last`: go3 on
// (time, lat, lon, level), in chunks of one step in netCDF-4.
void write_netcdf_case(const std::string& path, const Size& s, const std::string& level_name, bool classic,
                       bool by_netcdf_c = false, bool level_last = false) {
    const std::string tmp = path + ".part";
    int nc = -1;
    ok(nc_create(tmp.c_str(), NC_CLOBBER | (classic ? NC_64BIT_OFFSET : NC_NETCDF4), &nc), tmp);
    ok(nc_set_fill(nc, NC_NOFILL, nullptr), "fill");
    int dt, dl, dy, dx;
    ok(nc_def_dim(nc, "time", classic ? NC_UNLIMITED : s.nt, &dt), "time");
    ok(nc_def_dim(nc, level_name.c_str(), s.nl, &dl), level_name);
    ok(nc_def_dim(nc, "lat", s.ny, &dy), "lat");
    ok(nc_def_dim(nc, "lon", s.nx, &dx), "lon");
    auto text = [&](int v, const char* key, const std::string& value) {
        ok(nc_put_att_text(nc, v, key, value.size(), value.c_str()), key);
    };
    text(NC_GLOBAL, "title", "zem format benchmark model output");
    int vt, vl, vy, vx, vf;
    ok(nc_def_var(nc, "time", NC_DOUBLE, 1, &dt, &vt), "time");
    text(vt, "units", "hours since 2024-01-01 00:00:00");
    text(vt, "calendar", "standard");
    text(vt, "standard_name", "time");
    ok(nc_def_var(nc, level_name.c_str(), NC_DOUBLE, 1, &dl, &vl), level_name);
    text(vl, "units", "Pa");
    text(vl, "standard_name", "air_pressure");
    text(vl, "positive", "down");
    ok(nc_def_var(nc, "lat", NC_DOUBLE, 1, &dy, &vy), "lat");
    text(vy, "units", "degrees_north");
    ok(nc_def_var(nc, "lon", NC_DOUBLE, 1, &dx, &vx), "lon");
    text(vx, "units", "degrees_east");
    const int dims[4] = {dt, dl, dy, dx}, dims_level_last[4] = {dt, dy, dx, dl};
    ok(nc_def_var(nc, "go3", NC_FLOAT, 4, level_last ? dims_level_last : dims, &vf), "go3");
    if (!classic) {
        const std::size_t chunks[4] = {1, 1, s.ny, s.nx}, chunks_level_last[4] = {1, s.ny, s.nx, s.nl};
        ok(nc_def_var_chunking(nc, vf, NC_CHUNKED, level_last ? chunks_level_last : chunks), "chunks");
    }
    int vq = -1;
    if (by_netcdf_c) {
        nc_type flag_t = 0;
        ok(nc_def_enum(nc, NC_UBYTE, "quality_t", &flag_t), "enum");
        const unsigned char good = 0, bad = 1;
        ok(nc_insert_enum(nc, flag_t, "good", &good), "enum member");
        ok(nc_insert_enum(nc, flag_t, "bad", &bad), "enum member");
        ok(nc_def_var(nc, "quality", flag_t, 1, &dt, &vq), "quality");
    }
    text(vf, "units", "kg kg**-1");
    text(vf, "long_name", "GEMS Ozone");
    ok(nc_enddef(nc), "enddef");
    std::vector<double> v;
    for (std::size_t t = 0; t < s.nt; ++t) v.push_back(24.0 * static_cast<double>(t) + 12.0);
    std::size_t start = 0, count = s.nt;
    ok(nc_put_vara_double(nc, vt, &start, &count, v.data()), "time values");
    if (vq >= 0) {
        const std::vector<unsigned char> quality(s.nt, 0);
        ok(nc_put_vara(nc, vq, &start, &count, quality.data()), "quality values");
    }
    v.clear();
    for (long hpa : levels_hpa(s)) v.push_back(100.0 * static_cast<double>(hpa));
    ok(nc_put_var_double(nc, vl, v.data()), "levels");
    v.clear();
    for (std::size_t y = 0; y < s.ny; ++y) v.push_back(-90.0 + s.step * static_cast<double>(y));
    ok(nc_put_var_double(nc, vy, v.data()), "lat");
    v.clear();
    for (std::size_t x = 0; x < s.nx; ++x) v.push_back(s.dx() * static_cast<double>(x));
    ok(nc_put_var_double(nc, vx, v.data()), "lon");
    std::vector<float> values, step;
    for (std::size_t t = 0; t < s.nt; ++t) {
        if (level_last) step.resize(s.ny * s.nx * s.nl);
        for (std::size_t k = 0; k < s.nl; ++k) {
            field(s, t, k, values);
            if (level_last) {
                for (std::size_t i = 0; i < s.ny * s.nx; ++i) step[i * s.nl + k] = values[i];
                continue;
            }
            const std::size_t st[4] = {t, k, 0, 0}, ct[4] = {1, 1, s.ny, s.nx};
            ok(nc_put_vara_float(nc, vf, st, ct, values.data()), "go3 values");
        }
        if (level_last) {
            const std::size_t st[4] = {t, 0, 0, 0}, ct[4] = {1, s.ny, s.nx, s.nl};
            ok(nc_put_vara_float(nc, vf, st, ct, step.data()), "go3 values");
        }
    }
    ok(nc_close(nc), "close");
    fs::rename(tmp, path);
}

// One message per time step and level, rows north to south, analysis
// times at each step, as GRIB 2 or (`edition` 1) GRIB 1; every message is
// checked to decode exactly.
void write_grib_case(const std::string& path, const Size& s, int edition = 2) {
    const std::string tmp = path + ".part";
    FILE* out = std::fopen(tmp.c_str(), "wb");
    if (!out) throw std::runtime_error("cannot write " + tmp);
    std::vector<float> values;
    std::vector<double> packed(s.ny * s.nx), decoded(s.ny * s.nx);
    const auto levels = levels_hpa(s);
    std::size_t mismatches = 0;
    for (std::size_t t = 0; t < s.nt; ++t) {
        for (std::size_t k = 0; k < s.nl; ++k) {
            const std::string sample = fmt::format("regular_ll_pl_grib{}", edition);
            codes_handle* h = codes_grib_handle_new_from_samples(nullptr, sample.c_str());
            if (!h) throw std::runtime_error("ecCodes has no sample " + sample);
            auto set_long = [&](const char* key, long v) {
                if (codes_set_long(h, key, v)) throw std::runtime_error(std::string("GRIB key ") + key);
            };
            auto set_double = [&](const char* key, double v) {
                if (codes_set_double(h, key, v)) throw std::runtime_error(std::string("GRIB key ") + key);
            };
            set_long("paramId", 210203);  // go3
            set_long("dataDate", 20240101 + static_cast<long>(t));
            set_long("dataTime", 1200);
            set_long("stepRange", 0);
            set_long("level", levels[k]);
            set_long("Ni", static_cast<long>(s.nx));
            set_long("Nj", static_cast<long>(s.ny));
            set_double("latitudeOfFirstGridPointInDegrees", 90.0);
            set_double("longitudeOfFirstGridPointInDegrees", 0.0);
            set_double("latitudeOfLastGridPointInDegrees", -90.0);
            set_double("longitudeOfLastGridPointInDegrees", s.dx() * static_cast<double>(s.nx - 1));
            set_double("iDirectionIncrementInDegrees", s.dx());
            set_double("jDirectionIncrementInDegrees", s.step);
            set_long("bitsPerValue", 16);
            field(s, t, k, values);
            std::size_t i = 0;
            for (std::size_t y = s.ny; y-- > 0;) {
                for (std::size_t x = 0; x < s.nx; ++x) packed[i++] = values[y * s.nx + x];
            }
            if (codes_set_double_array(h, "values", packed.data(), packed.size())) {
                throw std::runtime_error("GRIB values");
            }
            const void* message = nullptr;
            std::size_t size = 0;
            if (codes_get_message(h, &message, &size)) throw std::runtime_error("GRIB message");
            codes_handle* back = codes_handle_new_from_message(nullptr, message, size);
            std::size_t n = decoded.size();
            if (!back || codes_get_double_array(back, "values", decoded.data(), &n) || n != decoded.size()) {
                throw std::runtime_error("GRIB message does not decode");
            }
            for (std::size_t j = 0; j < n; ++j) mismatches += decoded[j] != packed[j];
            codes_handle_delete(back);
            if (std::fwrite(message, 1, size, out) != size) throw std::runtime_error("cannot write " + tmp);
            codes_handle_delete(h);
        }
    }
    if (std::fclose(out) != 0) throw std::runtime_error("cannot write " + tmp);
    if (mismatches) throw std::runtime_error(fmt::format("{} GRIB values do not decode exactly", mismatches));
    fs::rename(tmp, path);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr,
                     "usage: model_formats DIR [--size full|small|quarter|quarter360|tenth_two_turns|twentieth] "
                     "[CASE...]\n");
        return 2;
    }
    const fs::path dir = argv[1];
    Size s{451, 900, 60, 30, 0.4, 0};
    int next = 2;
    if (argc >= 4 && std::strcmp(argv[2], "--size") == 0) {
        if (std::strcmp(argv[3], "small") == 0) {
            s = {91, 180, 20, 30, 2.0, 0};
        } else if (std::strcmp(argv[3], "quarter") == 0) {
            s = {721, 1440, 37, 2, 0.25, 0};
        } else if (std::strcmp(argv[3], "quarter360") == 0) {
            s = {721, 1441, 37, 2, 0.25, 0};
        } else if (std::strcmp(argv[3], "tenth_two_turns") == 0) {
            s = {1801, 7200, 1, 4, 0.1, 0};
        } else if (std::strcmp(argv[3], "twentieth") == 0) {
            s = {1801, 7200, 1, 4, 0.1, 0.05};
        } else if (std::strcmp(argv[3], "full") != 0) {
            std::fprintf(stderr,
                         "model_formats: --size is full, small, quarter, quarter360, tenth_two_turns or twentieth\n");
            return 2;
        }
        next = 4;
    }
    const std::vector<std::string> every = {"plev", "level", "lev", "classic", "netcdfc", "grib", "plev_last",
                                            "classic_last", "grib1"};
    std::vector<std::string> cases(argv + next, argv + argc);
    if (cases.empty()) cases.assign(every.begin(), every.end() - 1);
    for (const auto& c : cases) {
        if (std::find(every.begin(), every.end(), c) == every.end()) {
            std::fprintf(stderr, "model_formats: no case %s\n", c.c_str());
            return 2;
        }
    }
    try {
        const std::string stem = "exp1_20240101-20240130_go3";
        for (const std::string& name : cases) {
            const fs::path folder = dir / name / "exp1";
            fs::create_directories(folder);
            const fs::path path = folder / (stem + (name.starts_with("grib") ? ".grib" : ".nc"));
            if (fs::exists(path)) continue;
            std::fprintf(stderr, "model_formats: writing %s\n", path.c_str());
            if (name.starts_with("grib")) {
                write_grib_case(path.string(), s, name == "grib1" ? 1 : 2);
            } else {
                const bool by_netcdf_c = name == "netcdfc";
                const bool classic = name == "classic" || name == "classic_last";
                const bool level_last = name == "plev_last" || name == "classic_last";
                write_netcdf_case(path.string(), s, name == "level" || name == "lev" ? name : "plev", classic,
                                  by_netcdf_c, level_last);
            }
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "model_formats: %s\n", e.what());
        return 1;
    }
    return 0;
}

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <malloc.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "data/grib_fixture.hpp"
#include "data/netcdf_fixture.hpp"
#include "zem/base/regex.hpp"
#include "zem/data/grib.hpp"

extern char** environ;

using namespace zem;

namespace {

Timestamp at(int d, int h) { return *make_timestamp(2024, 1, d, h); }

// A field value that tells the message and the point apart.
double value_of(int t, int s, int l, std::size_t point) { return 200 + 10 * t + 3 * s + l + 0.01 * point; }

// The 12 messages of t: 2 base times x 2 steps x 3 pressure levels, on a
// 3 x 4 grid, written in an order that is not the sorted one.
std::vector<zem_test::GribField> pressure_cube() {
    const Value grid = zem_test::regular_ll_grid(3, 4, 60, 0, 1, 1);
    const long dates[] = {20240101, 20240101};
    const long hours[] = {1200, 0};  // the later base time first
    const long steps[] = {6, 0};
    const long levels[] = {850, 1000, 500};
    std::vector<zem_test::GribField> out;
    for (int t = 0; t < 2; ++t) {
        for (int s = 0; s < 2; ++s) {
            for (int l = 0; l < 3; ++l) {
                zem_test::GribField f;
                f.keys = zem_test::with(grid, Value{{"shortName", "t"},
                                                {"typeOfLevel", "isobaricInhPa"},
                                                {"level", levels[l]},
                                                {"dataDate", dates[t]},
                                                {"dataTime", hours[t]},
                                                {"stepUnits", "h"},
                                                {"forecastTime", steps[s]}});
                for (std::size_t p = 0; p < 12; ++p) f.values.push_back(value_of(t, s, l, p));
                out.push_back(f);
            }
        }
    }
    return out;
}

int run(const std::vector<std::string>& args, const std::string& out_path) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The bytes of a file read whole.
std::string file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Writes to `path` one edition 1 message over 8 MB (1450 x 1450 values of
// 32 bits, k % 977 at point k), which codes its length in its data section,
// and returns its bytes.
std::string long_edition1_message(const std::string& path) {
    zem_test::GribField f{
        "regular_ll_sfc_grib1",
        zem_test::with(zem_test::regular_ll_grid(1450, 1450, 60, 0, 0.01, 0.01), Value{{"bitsPerValue", 32}}),
        std::vector<double>(1450 * 1450)};
    for (std::size_t k = 0; k < f.values.size(); ++k) f.values[k] = static_cast<double>(k % 977);
    zem_test::write_grib(path, {f});
    return file_bytes(path);
}

// What reading the file whole says when it fails, "read" when it does not.
std::string reading_error(const std::string& path) {
    try {
        open_grib(path);
        return "read";
    } catch (const RuntimeError& e) {
        return e.what();
    }
}

// Bytes taken from the heap now, mapped blocks included.
std::size_t heap_in_use() {
    const auto info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

}  // namespace

TEST(Grib, PressureLevelMessagesFormOneHypercube) {
    const auto dir = zem_test::scratch_dir();
    const std::string path = (dir / "t.grib").string();
    zem_test::write_grib(path, pressure_cube());
    const Dataset ds = open_grib(path);

    EXPECT_EQ(ds.data_var_names(), std::vector<std::string>{"t"});
    const Variable& t = ds["t"];
    EXPECT_EQ(t.dims(), (std::vector<std::string>{"time", "step", "isobaricInhPa", "latitude", "longitude"}));
    EXPECT_EQ(t.shape(), (std::vector<std::size_t>{2, 2, 3, 3, 4}));
    EXPECT_EQ(t.dtype(), VarType::float32);
    EXPECT_EQ(ds["time"].values<OptTime>(), (Array<OptTime>{at(1, 0), at(1, 12)}));
    EXPECT_EQ(ds["step"].values<OptDuration>(), (Array<OptDuration>{Duration(0), std::chrono::hours(6)}));
    EXPECT_EQ(ds["isobaricInhPa"].values<double>(), (Array<double>{500, 850, 1000}));
    EXPECT_EQ(ds["latitude"].values<double>(), (Array<double>{60, 59, 58}));
    EXPECT_EQ(ds["longitude"].values<double>(), (Array<double>{0, 1, 2, 3}));
    EXPECT_EQ(ds["valid_time"].dims(), (std::vector<std::string>{"time", "step"}));
    EXPECT_EQ(ds["valid_time"].values<OptTime>(), (Array<OptTime>{at(1, 0), at(1, 6), at(1, 12), at(1, 18)}));
    EXPECT_EQ(ds["number"].ndim(), 0u);
    EXPECT_TRUE(ds.has_coord("valid_time"));

    // time 00 UTC (written second), step 6 h (written first), 850 hPa (written first), point 5
    const auto& v = t.values<float>();
    const std::size_t at_850_6h_00 = ((0 * 2 + 1) * 3 + 1) * 12;
    EXPECT_FLOAT_EQ(v[at_850_6h_00 + 5], static_cast<float>(value_of(1, 0, 0, 5)));
    EXPECT_EQ(t.attrs["units"], "K");
    EXPECT_EQ(t.attrs["GRIB_shortName"], "t");
    EXPECT_EQ(t.attrs["GRIB_typeOfLevel"], "isobaricInhPa");
    EXPECT_EQ(t.attrs["GRIB_gridType"], "regular_ll");
    EXPECT_EQ(ds.attrs["GRIB_edition"], 2);
    EXPECT_EQ(ds.encoding["source"], path);
}

// A file read on some of its labels decodes the messages inside them alone:
// every other message of the cube is written so that its values cannot be
// decoded, which a reading of the whole file meets.
TEST(Grib, AChoiceDecodesItsMessagesAlone) {
    const auto dir = zem_test::scratch_dir();
    const std::string path = (dir / "t.grib").string();
    auto fields = pressure_cube();
    // Written order: base time 12 UTC then 00 UTC, step 6 h then 0 h,
    // 850, 1000, 500 hPa; the messages at 1000 hPa of 00 UTC (numbers 8
    // and 11, counting from 1) and of 12 UTC + 6 h (number 2) are kept
    // readable.
    for (std::size_t k = 0; k < fields.size(); ++k) fields[k].undecodable = !(k % 3 == 1 && (k / 6 == 1 || k == 1));
    zem_test::write_grib(path, fields);

    const GribFile file(path);
    EXPECT_EQ(file.variables(), std::vector<std::string>{"t"});
    EXPECT_EQ(file.level_type("t"), "isobaricInhPa");
    EXPECT_TRUE(file.level_is_dimension("isobaricInhPa"));
    EXPECT_EQ(file.levels("isobaricInhPa"), (std::vector<double>{500, 850, 1000}));
    EXPECT_EQ(file.times(), (std::vector<Timestamp>{at(1, 0), at(1, 12)}));
    EXPECT_EQ(file.steps(), (std::vector<Duration>{Duration(0), std::chrono::hours(6)}));
    EXPECT_EQ(file.decoded_messages(), 0u);

    // 1000 hPa (position 2) on the valid times before noon: 00 UTC + 0 h and + 6 h.
    const GribChoice morning{.levels = {{"isobaricInhPa", {2}}},
                             .fields = [](const Timestamp& t, const Duration& s) { return t + s < at(1, 12); }};
    const Dataset ds = file.read(morning);
    EXPECT_EQ(file.decoded_messages(), 2u);
    const Variable& t = ds["t"];
    EXPECT_EQ(t.dims(), (std::vector<std::string>{"time", "step", "isobaricInhPa", "latitude", "longitude"}));
    EXPECT_EQ(t.shape(), (std::vector<std::size_t>{1, 2, 1, 3, 4}));
    EXPECT_EQ(ds["time"].values<OptTime>(), (Array<OptTime>{at(1, 0)}));
    EXPECT_EQ(ds["step"].values<OptDuration>(), (Array<OptDuration>{Duration(0), std::chrono::hours(6)}));
    EXPECT_EQ(ds["isobaricInhPa"].values<double>(), (Array<double>{1000}));
    EXPECT_EQ(ds["valid_time"].values<OptTime>(), (Array<OptTime>{at(1, 0), at(1, 6)}));
    const auto& v = t.values<float>();
    for (std::size_t p = 0; p < 12; ++p) {
        EXPECT_FLOAT_EQ(v[p], static_cast<float>(value_of(1, 1, 1, p))) << p;            // 00 UTC + 0 h
        EXPECT_FLOAT_EQ(v[12 + p], static_cast<float>(value_of(1, 0, 1, p))) << p;       // 00 UTC + 6 h
    }
    EXPECT_EQ(t.attrs["GRIB_shortName"], "t");

    // Pairs between the chosen ones hold NaN, undecoded: 00 UTC + 6 h
    // (readable) and 12 UTC + 0 h (damaged), beside 00 UTC + 0 h and
    // 12 UTC + 6 h.
    const GribChoice corners{.levels = {{"isobaricInhPa", {2}}}, .fields = [](const Timestamp& t, const Duration& s) {
                                 return t + s == at(1, 0) || t + s == at(1, 18);
                             }};
    const Dataset both = file.read(corners);
    EXPECT_EQ(file.decoded_messages(), 4u);
    EXPECT_EQ(both["t"].shape(), (std::vector<std::size_t>{2, 2, 1, 3, 4}));
    const auto& w = both["t"].values<float>();
    for (std::size_t p = 0; p < 12; ++p) {
        EXPECT_FLOAT_EQ(w[p], static_cast<float>(value_of(1, 1, 1, p))) << p;
        EXPECT_TRUE(std::isnan(w[12 + p])) << p;
        EXPECT_TRUE(std::isnan(w[24 + p])) << p;
        EXPECT_FLOAT_EQ(w[36 + p], static_cast<float>(value_of(0, 0, 1, p))) << p;
    }

    // Nothing chosen: empty axes, nothing decoded.
    const Dataset none = file.read({.fields = [](const Timestamp&, const Duration&) { return false; }});
    EXPECT_EQ(none["t"].shape(), (std::vector<std::size_t>{0, 0, 3, 3, 4}));

    // The whole file meets its first damaged message; a position past the
    // levels is refused.
    try {
        file.read();
        ADD_FAILURE() << "the whole file was decoded";
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find(path + " (message 1): cannot decode the values"), std::string::npos)
            << e.what();
    }
    EXPECT_THROW(open_grib(path), RuntimeError);
    EXPECT_THROW(file.read({.levels = {{"isobaricInhPa", {3}}}}), ValueError);
}

TEST(Grib, VariablesLevelTypesAndGaussianGrids) {
    const auto dir = zem_test::scratch_dir();
    const Value grid = zem_test::regular_ll_grid(2, 3, 10, 20, 0.5, 0.5);
    auto field = [&](const std::string& name, long level, double base) {
        zem_test::GribField f;
        f.keys = zem_test::with(grid, Value{{"shortName", name}, {"typeOfLevel", "isobaricInhPa"}, {"level", level}});
        for (int p = 0; p < 6; ++p) f.values.push_back(base + p);
        return f;
    };
    const std::string two = (dir / "two.grib").string();
    zem_test::write_grib(two, {field("t", 850, 250), field("r", 850, 50), field("t", 500, 240), field("r", 500, 40)});
    const Dataset both = open_grib(two);
    EXPECT_EQ(both.data_var_names(), (std::vector<std::string>{"t", "r"}));
    EXPECT_EQ(both["r"].shape(), (std::vector<std::size_t>{1, 1, 2, 2, 3}));
    EXPECT_FLOAT_EQ(both["r"].values<float>()[0], 40.0f);  // 500 hPa sorts first

    // A model-level field keeps its 137 levels (regular Gaussian grid).
    std::vector<zem_test::GribField> levels;
    for (long l = 1; l <= 137; ++l) {
        levels.push_back({"regular_gg_ml_grib2", Value{{"shortName", "t"}, {"typeOfLevel", "hybrid"}, {"level", l}}, {}});
    }
    const std::string ml = (dir / "ml.grib").string();
    zem_test::write_grib(ml, levels);
    const Dataset hybrid = open_grib(ml);
    EXPECT_EQ(hybrid["t"].dims(), (std::vector<std::string>{"time", "step", "hybrid", "latitude", "longitude"}));
    EXPECT_EQ(hybrid.dim_size("hybrid"), 137u);
    EXPECT_EQ(hybrid["hybrid"].values<double>().back(), 137.0);
    EXPECT_EQ(hybrid["t"].attrs["GRIB_gridType"], "regular_gg");
    EXPECT_GT(hybrid.dim_size("latitude"), 1u);

    // A surface field has no level dimension; its level is a scalar coordinate.
    const std::string sfc = (dir / "sfc.grib").string();
    zem_test::write_grib(sfc, {{"regular_ll_sfc_grib2", Value{{"shortName", "sp"}, {"typeOfLevel", "surface"}}, {}}});
    const Dataset surface = open_grib(sfc);
    EXPECT_EQ(surface["sp"].dims(), (std::vector<std::string>{"time", "step", "latitude", "longitude"}));
    EXPECT_TRUE(surface.has_coord("surface"));
    EXPECT_EQ(surface["surface"].ndim(), 0u);
}

TEST(Grib, ValuesMatchGribGetData) {
    const auto dir = zem_test::scratch_dir();
    const std::string path = (dir / "data.grib").string();
    zem_test::GribField f;
    f.keys = zem_test::with(zem_test::regular_ll_grid(3, 5, 45, 350, 1.5, 2.5),
                        Value{{"shortName", "2t"}, {"typeOfLevel", "heightAboveGround"}, {"level", 2},
                              {"bitmapPresent", 1}, {"missingValue", 9999.0}});
    for (int p = 0; p < 15; ++p) f.values.push_back(p == 7 ? 9999.0 : 270.0 + 0.37 * p);
    zem_test::write_grib(path, {f});
    const Dataset ds = open_grib(path);
    const Variable& v = ds["2t"];
    ASSERT_EQ(v.size(), 15u);

    const std::string listing = (dir / "listing.txt").string();
    ASSERT_EQ(run({"grib_get_data", "-m", "nan", path}, listing), 0);
    std::ifstream in(listing);
    std::string line;
    std::getline(in, line);  // header
    std::size_t k = 0;
    const auto& lat = ds["latitude"].values<double>();
    const auto& lon = ds["longitude"].values<double>();
    while (std::getline(in, line)) {
        std::istringstream row(line);
        double la, lo;
        std::string value;
        if (!(row >> la >> lo >> value)) continue;
        ASSERT_LT(k, 15u);
        EXPECT_NEAR(la, lat[k / 5], 1e-6) << k;
        EXPECT_NEAR(lo, lon[k % 5], 1e-6) << k;
        const float got = v.values<float>()[k];
        if (value == "nan") {
            EXPECT_TRUE(std::isnan(got)) << k;
        } else {
            EXPECT_NEAR(got, std::stod(value), 1e-4) << k;
        }
        ++k;
    }
    EXPECT_EQ(k, 15u);
    EXPECT_TRUE(std::isnan(v.values<float>()[7]));
    EXPECT_TRUE(ds.has_coord("heightAboveGround"));
    EXPECT_EQ(ds["heightAboveGround"].number_at(0), 2.0);
}

TEST(Grib, ManyMessagesTextAroundThemAndEditionOne) {
    const auto dir = zem_test::scratch_dir();
    // 240 messages (read on several threads), written in file order once
    // sorted and once reversed with a repeated message: the same cube.
    const Value grid = zem_test::regular_ll_grid(3, 4, 60, 0, 1, 1);
    std::vector<zem_test::GribField> ordered;
    for (long h = 0; h < 240; ++h) {
        zem_test::GribField f;
        f.keys = zem_test::with(grid, Value{{"shortName", "t"}, {"typeOfLevel", "isobaricInhPa"}, {"level", 1000},
                                        {"dataDate", 20240101 + h / 24}, {"dataTime", h % 24 * 100}});
        for (std::size_t p = 0; p < 12; ++p) f.values.push_back(200 + 0.5 * static_cast<double>(h) + 0.01 * p);
        ordered.push_back(f);
    }
    std::vector<zem_test::GribField> shuffled(ordered.rbegin(), ordered.rend());
    shuffled.push_back(ordered[3]);
    shuffled.back().values.assign(12, -1.0);  // a repeat: the first message stays
    const std::string in_order = (dir / "ordered.grib").string();
    const std::string reversed = (dir / "reversed.grib").string();
    zem_test::write_grib(in_order, ordered);
    zem_test::write_grib(reversed, shuffled);
    const Dataset a = open_grib(in_order);
    const Dataset b = open_grib(reversed);
    ASSERT_EQ(a["t"].shape(), (std::vector<std::size_t>{240, 1, 1, 3, 4}));
    EXPECT_EQ(a["t"].values<float>(), b["t"].values<float>());
    EXPECT_EQ(a["time"].values<OptTime>(), b["time"].values<OptTime>());
    EXPECT_FLOAT_EQ(a["t"].values<float>()[3 * 12 + 5], static_cast<float>(200 + 1.5 + 0.05));

    // Text before, between and after the messages is skipped, as is an
    // edition 1 message among edition 2 ones.
    std::ifstream in(in_order, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t second = bytes.find("GRIB", 4);
    const std::string padded = (dir / "padded.grib").string();
    std::ofstream(padded, std::ios::binary) << "header text\n"
                                            << bytes.substr(0, second) << "between" << bytes.substr(second) << "\n";
    const Dataset c = open_grib(padded);
    EXPECT_EQ(a["t"].values<float>(), c["t"].values<float>());

    // Edition 1 messages are framed by their own length field.
    const std::string edition1 = (dir / "edition1.grib").string();
    std::vector<zem_test::GribField> ones;
    for (long level : {850, 1000}) {
        zem_test::GribField f{"regular_ll_pl_grib1", zem_test::with(grid, Value{{"shortName", "t"}, {"level", level}}), {}};
        f.values.assign(12, static_cast<double>(level));
        ones.push_back(f);
    }
    zem_test::write_grib(edition1, ones);
    const Dataset d = open_grib(edition1);
    EXPECT_EQ(d.attrs["GRIB_edition"], 1);
    EXPECT_EQ(d["isobaricInhPa"].values<double>(), (Array<double>{850, 1000}));
    EXPECT_EQ(d["t"].values<float>()[0], 850.0f);
    EXPECT_EQ(d["t"].values<float>()[12], 1000.0f);
}

TEST(Grib, RefusesOtherGridsAndBrokenFiles) {
    const auto dir = zem_test::scratch_dir();
    const std::string reduced = (dir / "reduced.grib").string();
    zem_test::write_grib(reduced, {{"reduced_gg_pl_32_grib2", Value::object(), {}}});
    try {
        open_grib(reduced);
        FAIL();
    } catch (const ValueError& e) {
        EXPECT_NE(std::string(e.what()).find("'reduced_gg'"), std::string::npos) << e.what();
    }

    const std::string whole = (dir / "whole.grib").string();
    zem_test::write_grib(whole, pressure_cube());
    const std::string cut = (dir / "cut.grib").string();
    {
        std::ifstream in(whole, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::ofstream(cut, std::ios::binary) << bytes.substr(0, bytes.size() - 40);
    }
    try {
        open_grib(cut);
        FAIL();
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find(cut), std::string::npos) << e.what();
    }
    // `bytes` written to `path` are refused as a damaged file.
    const auto expect_damaged = [](const std::string& path, const std::string& bytes) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
        try {
            open_grib(path);
            ADD_FAILURE() << path << " was read";
        } catch (const RuntimeError& e) {
            EXPECT_NE(std::string(e.what()).find("damaged GRIB file"), std::string::npos) << e.what();
        }
    };
    // A GRIB 2 indicator declaring fewer bytes than it holds itself, or far
    // more than the file has: refused before ecCodes reads it (its reader
    // overruns its buffer on the first, allocates the declared length for
    // the second).
    for (const std::uint64_t declared : {3ull, 7ull, 15ull, 1ull << 62}) {
        std::string bytes = "GRIB\xff\xff";
        bytes += std::string("\x00\x02", 2);
        for (int i = 7; i >= 0; --i) bytes += static_cast<char>(declared >> (8 * i));
        bytes += std::string(64, '\0');
        expect_damaged((dir / "short_indicator.grib").string(), bytes);
    }
    // ... also when it follows a message that only ecCodes frames (an
    // edition 1 message over 8 MB codes its length elsewhere).
    {
        const std::string long_one = (dir / "long_edition1.grib").string();
        std::string bytes = long_edition1_message(long_one);
        ASSERT_GT(bytes.size(), 0x7fffffu);
        EXPECT_EQ(open_grib(long_one)["2t"].values<float>()[1000], 23.0f);  // 1000 % 977
        bytes += "GRIB\xff\xff";
        bytes += std::string("\x00\x02\x00\x00\x00\x00\x00\x00\x00\x03", 10);
        bytes += std::string(64, '\0');
        expect_damaged(long_one, bytes);
    }
    // The same for an edition 1 indicator declaring 7 bytes.
    {
        expect_damaged((dir / "short_edition1.grib").string(),
                       std::string("GRIB\x00\x00\x07\x01", 8) + std::string(64, '\0') + "7777");
    }
    const std::string text = (dir / "text.grib").string();
    std::ofstream(text) << "no messages here\n";
    EXPECT_THROW(open_grib(text), RuntimeError);
    EXPECT_THROW(open_grib((dir / "absent.grib").string()), FileNotFoundError);

    EXPECT_THROW(open_grib(reduced), ValueError);
    EXPECT_THROW(open_grib(cut), RuntimeError);
}

// A "GRIB" that the end of the file cuts inside its indicator section (a
// file cut there, a text that holds the word) is a damaged file, named
// with the byte it lies at, and is refused before ecCodes reads it: its
// reader lost 32 KiB on each such file, which a run over thousands of
// them would keep. Read a few hundred times, the memory in use does not
// grow.
TEST(Grib, AMessageCutInsideItsIndicatorIsRefusedAndCostsNoMemory) {
    const auto dir = zem_test::scratch_dir();
    const std::string whole = (dir / "whole.grib").string();
    zem_test::write_grib(whole, pressure_cube());
    std::string message;
    {
        std::ifstream in(whole, std::ios::binary);
        message.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    const struct {
        const char* name;
        std::string bytes;
        std::size_t at;  // of the cut "GRIB"
    } cases[] = {
        {"a text", "not GRIB", 4},
        {"the word alone", "GRIB", 0},
        {"an indicator cut", std::string("GRIB\x00\x00\x02\x00\x00", 9), 0},
        {"after whole messages", message + "GRIB\x00\x00\x02", message.size()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = (dir / "cut.grib").string();
        std::ofstream(path, std::ios::binary | std::ios::trunc) << c.bytes;
        const std::string want = fmt::format("{}: damaged GRIB file: the message at byte {} is cut by the end of "
                                             "the file, inside its indicator section",
                                             path, c.at);
        const auto refused = [&] { return reading_error(path); };
        EXPECT_EQ(refused(), want);
        const std::size_t before = mallinfo2().uordblks;
        for (int i = 0; i < 300; ++i) ASSERT_EQ(refused(), want);
        const std::size_t after = mallinfo2().uordblks;
        EXPECT_LT(after, before + (std::size_t{1} << 20)) << "grew by " << after - before << " bytes";
    }
}

// An edition 1 message over 8 MB codes its length in its data section
// (section 4), which ecCodes' reader reaches through the sections before it.
// A file that ends before the data section's length (inside section 1, 2
// or that length), or a section before it that declares fewer bytes than
// its own length takes, is a damaged file, named with the message's byte,
// and is refused before ecCodes reads it: its reader lost 32 KiB on each
// such file. A file cut after that length goes to ecCodes, which says the
// file ends inside the message. Read a hundred times, neither grows the
// memory in use.
TEST(Grib, ALongEditionOneMessageCutBeforeItsDataIsRefusedAndCostsNoMemory) {
    const auto dir = zem_test::scratch_dir();
    const std::string message = long_edition1_message((dir / "long.grib").string());
    zem_test::write_grib((dir / "whole.grib").string(), pressure_cube());
    const std::string whole = file_bytes((dir / "whole.grib").string());
    // Where the sections lie: section 1 after the 8-byte indicator, its
    // flags saying that section 2 (the grid) is there and section 3 is not.
    const auto length3 = [&](std::size_t at) {
        return (std::size_t{static_cast<unsigned char>(message[at])} << 16) |
               (std::size_t{static_cast<unsigned char>(message[at + 1])} << 8) |
               static_cast<unsigned char>(message[at + 2]);
    };
    ASSERT_EQ(static_cast<unsigned char>(message[8 + 7]) & 0xc0, 0x80);
    const std::size_t section2 = 8 + length3(8), section4 = section2 + length3(section2);
    const struct {
        const char* name;
        std::string bytes;
        std::optional<std::size_t> refused_at;  // the message's byte; none: ecCodes' reading
    } cases[] = {
        {"inside section 1", message.substr(0, 8 + length3(8) / 2), 0},
        {"inside section 2's length", message.substr(0, section2 + 2), 0},
        {"inside the data section's length", message.substr(0, section4 + 2), 0},
        {"after whole messages", whole + message.substr(0, section4 + 2), whole.size()},
        {"a section 2 declaring 2 bytes", message.substr(0, section2) + std::string("\0\0\2", 3) +
                                              message.substr(section2 + 3), 0},
        {"after the data section's length", message.substr(0, section4 + 3), std::nullopt},
        {"inside the data", message.substr(0, message.size() / 2), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = (dir / "cut.grib").string();
        std::ofstream(path, std::ios::binary | std::ios::trunc) << c.bytes;
        const std::string want =
            c.refused_at ? fmt::format("{}: damaged GRIB file: the message at byte {} (edition 1, over 8 MB) is cut by "
                                       "the end of the file before its data section, or a section before it "
                                       "declares a length it cannot have",
                                       path, *c.refused_at)
                         : path + " (message 1): cannot read the message: ";
        const auto refused = [&] { return reading_error(path); };
        EXPECT_EQ(refused().substr(0, want.size()), want);
        const std::size_t before = heap_in_use();
        for (int i = 0; i < 100; ++i) ASSERT_EQ(refused().substr(0, want.size()), want);
        const std::size_t after = heap_in_use();
        EXPECT_LT(after, before + (std::size_t{1} << 20)) << "grew by " << after - before << " bytes";
    }
}

namespace {

// Octets (from 0) in the grid section of a GRIB2 message (templates 3.0
// and 3.40) of the fields the tests damage.
constexpr std::size_t kDataPoints = 6, kNi = 30, kN = 67;

// Writes one GRIB2 message built from `field`, then overwrites the 4-byte
// big-endian number at `octet` of its grid section with `value`: a header
// that contradicts the rest of the message, as a damaged file has.
std::string damaged_grib(const std::filesystem::path& dir, const std::string& name, const zem_test::GribField& field,
                         std::size_t octet, unsigned long value) {
    const std::string path = (dir / name).string();
    zem_test::write_grib(path, {field});
    std::ifstream in(path, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    codes_handle* h = codes_handle_new_from_message(nullptr, data.data(), data.size());
    long section = 0;
    EXPECT_EQ(codes_get_long(h, "offsetSection3", &section), 0);
    codes_handle_delete(h);
    const std::size_t offset = static_cast<std::size_t>(section) + octet;
    for (int i = 0; i < 4; ++i) data[offset + i] = static_cast<char>(value >> (8 * (3 - i)));
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
    return path;
}

// The file at `path` is refused with a ValueError naming it and holding `words`.
void expect_refused(const std::string& path, const std::string& words) {
    try {
        open_grib(path);
        ADD_FAILURE() << path;
    } catch (const ValueError& e) {
        EXPECT_NE(std::string(e.what()).find(words), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
    }
}

}  // namespace

TEST(Grib, RefusesHeadersThatPromiseMoreThanTheMessageHolds) {
    const auto dir = zem_test::scratch_dir();
    const zem_test::GribField ll{"regular_ll_pl_grib2", zem_test::regular_ll_grid(3, 4, 50, 0, 1, 1), {}};
    const zem_test::GribField gg{"regular_gg_ml_grib2", Value::object(), {}};
    const zem_test::GribField far_step{
        "regular_ll_pl_grib2",
        zem_test::with(zem_test::regular_ll_grid(3, 4, 50, 0, 1, 1), {{"indicatorOfUnitOfTimeRange", 4}, {"forecastTime", 2000000000}}),
        {}};
    const std::vector<std::pair<std::string, std::string>> cases = {
        // A grid of 2^31 x 3 points in a message of a few hundred bytes.
        {damaged_grib(dir, "ni.grib", ll, kNi, 0x7fffffff), "does not match"},
        {damaged_grib(dir, "points.grib", ll, kDataPoints, 0x7fffffff), "does not match"},
        // More rows than a Gaussian grid of N = 2 has.
        {damaged_grib(dir, "gauss.grib", gg, kN, 2), "Gaussian"},
        {(zem_test::write_grib((dir / "step.grib").string(), {far_step}), (dir / "step.grib").string()), "step"},
    };
    for (const auto& [path, words] : cases) expect_refused(path, words);
}

namespace {

// A constant field (every value `value`, so no packed values) on a regular
// grid of nj x ni points from (80, 0) in steps of 0.001 degrees, written
// without ever holding the grid's values: a message of under 200 bytes
// whatever the grid's size.
std::string constant_field(const std::filesystem::path& dir, const std::string& name, long ni, long nj, double value) {
    const std::string path = (dir / name).string();
    codes_handle* h = codes_grib_handle_new_from_samples(nullptr, "regular_ll_sfc_grib2");
    size_t n = 0;
    codes_get_size(h, "values", &n);
    const std::vector<double> values(n, value);
    EXPECT_EQ(codes_set_double_array(h, "values", values.data(), n), 0);
    const std::pair<const char*, double> keys[] = {
        {"latitudeOfFirstGridPointInDegrees", 80.0},
        {"latitudeOfLastGridPointInDegrees", 80.0 - 0.001 * static_cast<double>(nj - 1)},
        {"longitudeOfFirstGridPointInDegrees", 0.0},
        {"longitudeOfLastGridPointInDegrees", 0.001 * static_cast<double>(ni - 1)},
        {"iDirectionIncrementInDegrees", 0.001},
        {"jDirectionIncrementInDegrees", 0.001}};
    EXPECT_EQ(codes_set_long(h, "Ni", ni), 0);
    EXPECT_EQ(codes_set_long(h, "Nj", nj), 0);
    for (const auto& [key, v] : keys) EXPECT_EQ(codes_set_double(h, key, v), 0) << key;
    EXPECT_EQ(codes_set_long(h, "numberOfDataPoints", ni * nj), 0);
    EXPECT_EQ(codes_set_long(h, "numberOfValues", ni * nj), 0);
    long bits = -1;
    codes_get_long(h, "bitsPerValue", &bits);
    EXPECT_EQ(bits, 0);
    std::remove(path.c_str());
    EXPECT_EQ(codes_write_message(h, path.c_str(), "w"), 0);
    codes_handle_delete(h);
    return path;
}

}  // namespace

// Nothing in a file bounds the grid of a constant field, nor N of a
// Gaussian sub-area: a large constant field is read without ecCodes
// expanding it point by point, and headers beyond the reader's limits are
// refused at once (these files once took minutes and gigabytes).
TEST(Grib, ConstantFieldsAndGaussianNumbersThatNoDataBound) {
    const auto dir = zem_test::scratch_dir();

    // 4.2 million points in 180 bytes: read, one value everywhere.
    const std::string large = constant_field(dir, "large.grib", 2100, 2000, 5.25);
    const Dataset ds = open_grib(large);
    ASSERT_EQ(ds["t"].shape(), (std::vector<std::size_t>{1, 1, 2000, 2100}));
    const auto& values = ds["t"].values<float>();
    EXPECT_EQ(std::count(values.begin(), values.end(), 5.25f), static_cast<std::ptrdiff_t>(values.size()));
    const auto& lat = ds["latitude"].values<double>();
    const auto& lon = ds["longitude"].values<double>();
    EXPECT_EQ(lat.front(), 80.0);
    EXPECT_NEAR(lat[1000], 79.0, 1e-9);
    EXPECT_NEAR(lat.back(), 78.001, 1e-9);
    EXPECT_EQ(lon.front(), 0.0);
    EXPECT_NEAR(lon[2000], 2.0, 1e-9);
    EXPECT_NEAR(lon.back(), 2.099, 1e-9);

    const zem_test::GribField gg{"regular_gg_ml_grib2", Value::object(), {}};
    const std::vector<std::pair<std::string, std::string>> refused = {
        // 25,216 x 13,440 points (3.4e8) in 180 bytes.
        {constant_field(dir, "huge.grib", 13440, 25216, 1.0), "larger than the file's"},
        // The 64 rows of an N = 32 grid said to belong to N = 100,000.
        {damaged_grib(dir, "gauss_n.grib", gg, kN, 100000), "Gaussian grids are read up to N = 8192"},
    };
    for (const auto& [path, words] : refused) expect_refused(path, words);
}

// The grid's axes are the points the file describes, each the first point
// plus its index times the step, in the file's units (millidegrees in
// edition 1, microdegrees in edition 2) and divided once: where those
// units hold the points (steps of 1, 0.1, 0.125 degree; a third of a
// degree between corners the units hold), each is the double nearest the
// point itself (35 + 5 x 0.2 is 36, not 35.99999999999999), and where they
// do not (a corner at 359.666667 for 359 2/3), within the unit. Scanning
// in either direction, across the date line and 0 degrees (points going
// east through 360 start a turn back, so that the axis rises through 0),
// edition 1, Gaussian grids whole and cut (their latitudes ecCodes'
// Gaussian latitudes), j-consecutive points.
TEST(Grib, GridAxesAreThePointsTheFileDescribes) {
    const auto dir = zem_test::scratch_dir();
    // Corners and steps in parts of a degree: den parts a degree.
    struct Case {
        const char* sample;
        long ni, nj;
        long lat0, lon0;  // the first point
        long num, den;    // the step
        Value scan;
        long lon_from;    // the axis's first longitude: lon0, or a turn back
        double within;    // 0: the double nearest each point; else how near
    };
    const Value west{{"iScansNegatively", 1}};
    const Value north{{"jScansPositively", 1}};
    const Value by_column{{"jPointsAreConsecutive", 1}};
    const Case cases[] = {
        {"regular_ll_pl_grib2", 361, 181, 90, -180, 1, 1, Value::object(), -180, 0},
        {"regular_ll_pl_grib2", 700, 420, 700, 3350, 1, 10, Value::object(), -250, 0},
        {"regular_ll_pl_grib2", 300, 200, 700, 300, 1, 10, west, 300, 0},
        {"regular_ll_pl_grib2", 300, 200, -400, 240, 1, 8, north, 240, 0},
        {"regular_ll_pl_grib2", 300, 200, 210, 90, 1, 3, by_column, 90, 1e-6},
        {"regular_ll_pl_grib2", 1080, 541, 270, 0, 1, 3, Value::object(), 0, 1e-6},
        {"regular_ll_pl_grib2", 1, 5, 45, 10, 1, 1, Value::object(), 10, 0},
        {"regular_ll_pl_grib1", 1080, 541, 270, 0, 1, 3, Value::object(), 0, 1e-3},
        {"regular_ll_pl_grib1", 700, 420, 700, 3350, 1, 10, Value::object(), -250, 0},
        // 44.8 to 35 and -10 to 4.8 every 0.2 degree: 36 is 36, 0 is 0.
        {"regular_ll_pl_grib1", 75, 50, 224, -50, 1, 5, Value::object(), -50, 0},
        {"regular_ll_pl_grib2", 75, 50, 224, 1750, 1, 5, Value::object(), -50, 0},
    };
    const auto expect_axis = [](const std::vector<double>& axis, long from, long step, long den, double within,
                                const char* what) {
        for (std::size_t k = 0; k < axis.size(); ++k) {
            const double want =
                static_cast<double>(from + static_cast<long>(k) * step) / static_cast<double>(den);
            if (within == 0) {
                ASSERT_EQ(axis[k], want) << what << " point " << k;
            } else {
                ASSERT_NEAR(axis[k], want, within) << what << " point " << k;
            }
        }
    };
    for (const auto& c : cases) {
        const auto degrees = [&](long parts) { return static_cast<double>(parts) / static_cast<double>(c.den); };
        const bool up = c.scan.contains("jScansPositively"), left = c.scan.contains("iScansNegatively");
        long lon1 = c.lon0 + (left ? -1 : 1) * c.num * (c.ni - 1);
        lon1 = lon1 >= 360 * c.den ? lon1 - 360 * c.den : lon1 < 0 ? lon1 + 360 * c.den : lon1;
        const Value keys = zem_test::with(
            c.scan, Value{{"Ni", c.ni},
                          {"Nj", c.nj},
                          {"latitudeOfFirstGridPointInDegrees", degrees(c.lat0)},
                          {"longitudeOfFirstGridPointInDegrees", degrees(c.lon0)},
                          {"latitudeOfLastGridPointInDegrees", degrees(c.lat0 + (up ? 1 : -1) * c.num * (c.nj - 1))},
                          {"longitudeOfLastGridPointInDegrees", degrees(lon1)},
                          {"iDirectionIncrementInDegrees", degrees(c.num)},
                          {"jDirectionIncrementInDegrees", degrees(c.num)}});
        zem_test::GribField f{c.sample, keys, std::vector<double>(static_cast<std::size_t>(c.ni * c.nj), 1.0)};
        f.values[0] = 2;
        const std::string path =
            (dir / fmt::format("ll_{}_{}_{}_{}_{}.grib", c.sample, c.ni, c.lat0, c.lon0, c.den)).string();
        SCOPED_TRACE(path);
        zem_test::write_grib(path, {f});
        const Dataset ds = open_grib(path);
        const auto& lat = ds["latitude"].values<double>();
        const auto& lon = ds["longitude"].values<double>();
        ASSERT_EQ(lat.size(), static_cast<std::size_t>(c.nj));
        ASSERT_EQ(lon.size(), static_cast<std::size_t>(c.ni));
        expect_axis(std::vector<double>(lat.begin(), lat.end()), c.lat0, (up ? 1 : -1) * c.num, c.den, c.within,
                    "latitude");
        expect_axis(std::vector<double>(lon.begin(), lon.end()), c.lon_from, (left ? -1 : 1) * c.num, c.den,
                    c.within, "longitude");
    }
    // Gaussian: the sample's N = 32 grid, and N = 320 whole and cut, going
    // south and north: the latitudes ecCodes gives, the longitudes every
    // 90 / 320 degrees.
    std::vector<std::string> files;
    files.push_back((dir / "gg_sample.grib").string());
    zem_test::write_grib(files.back(), {{"regular_gg_ml_grib1", Value::object(), {}}});
    for (const bool cut : {false, true}) {
        for (const bool up : {false, true}) {
            constexpr long n = 320;
            std::vector<double> gauss(2 * n);
            ASSERT_EQ(grib_get_gaussian_latitudes(n, gauss.data()), 0);
            const long nj = cut ? 100 : 2 * n, ni = cut ? 160 : 4 * n, j0 = cut ? 80 : 0;
            const double first = up ? gauss[j0 + nj - 1] : gauss[j0], last = up ? gauss[j0] : gauss[j0 + nj - 1];
            const double dlon = 90.0 / n, lon0 = cut ? 10 : 0;
            zem_test::GribField f{"regular_gg_sfc_grib2",
                              Value{{"N", n},
                                    {"jScansPositively", up ? 1 : 0},
                                    {"Ni", ni},
                                    {"Nj", nj},
                                    {"latitudeOfFirstGridPointInDegrees", first},
                                    {"latitudeOfLastGridPointInDegrees", last},
                                    {"longitudeOfFirstGridPointInDegrees", lon0},
                                    {"longitudeOfLastGridPointInDegrees", lon0 + dlon * static_cast<double>(ni - 1)},
                                    {"iDirectionIncrementInDegrees", dlon}},
                              std::vector<double>(static_cast<std::size_t>(ni * nj), 1.0)};
            f.values[0] = 2;
            files.push_back((dir / fmt::format("gg{}{}.grib", cut, up)).string());
            zem_test::write_grib(files.back(), {f});
        }
    }
    for (const auto& path : files) {
        SCOPED_TRACE(path);
        const Dataset ds = open_grib(path);
        std::ifstream in(path, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        codes_handle* h = codes_handle_new_from_message(nullptr, bytes.data(), bytes.size());
        ASSERT_NE(h, nullptr);
        long ni = 0, nj = 0;
        double lon0 = 0, lon1 = 0;
        codes_get_long(h, "Ni", &ni);
        codes_get_long(h, "Nj", &nj);
        codes_get_double(h, "longitudeOfFirstGridPointInDegrees", &lon0);
        codes_get_double(h, "longitudeOfLastGridPointInDegrees", &lon1);
        std::vector<double> lats(static_cast<std::size_t>(ni * nj));
        size_t len = lats.size();
        EXPECT_EQ(codes_get_double_array(h, "latitudes", lats.data(), &len), 0);
        codes_handle_delete(h);
        std::vector<double> lat_axis;
        for (long j = 0; j < nj; ++j) lat_axis.push_back(lats[static_cast<std::size_t>(j * ni)]);
        const auto& lat = ds["latitude"].values<double>();
        const auto& lon = ds["longitude"].values<double>();
        EXPECT_EQ(std::vector<double>(lat.begin(), lat.end()), lat_axis);
        ASSERT_EQ(lon.size(), static_cast<std::size_t>(ni));
        // From the first to the last longitude in equal steps.
        const double step = (lon1 - lon0) / static_cast<double>(ni - 1);
        for (std::size_t i = 0; i < lon.size(); ++i) {
            ASSERT_NEAR(lon[i], lon0 + step * static_cast<double>(i), 1e-9) << "longitude point " << i;
        }
        EXPECT_EQ(lon.front(), lon0);
        EXPECT_EQ(lon.back(), lon1);
    }
}

TEST(Grib, ReportsTheEccodesVersion) {
    const std::string v = eccodes_version();
    EXPECT_TRUE(Regex("^[0-9]+\\.[0-9]+\\.[0-9]+$").search(v).has_value()) << v;
}

TEST(Grib, ThreadsOpenFilesAtOnce) {
    const auto dir = zem_test::scratch_dir();
    const std::string path = (dir / "t.grib").string();
    zem_test::write_grib(path, pressure_cube());
    const Dataset reference = open_grib(path);
    std::vector<int> bad(8, 0);
    std::vector<std::thread> threads;
    for (int k = 0; k < 8; ++k) {
        threads.emplace_back([&, k] {
            for (int rep = 0; rep < 5; ++rep) {
                const Dataset ds = open_grib(path);
                if (ds["t"].values<float>() != reference["t"].values<float>()) ++bad[k];
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(bad, std::vector<int>(8, 0));
}

namespace {

// `count` messages of hourly fields on a grid of 100 x 120 points: a file
// of some tens of kB a message.
std::vector<zem_test::GribField> hourly_fields(int count) {
    const Value grid = zem_test::regular_ll_grid(100, 120, 60, 0, 0.1, 0.1);
    std::vector<zem_test::GribField> out;
    for (int k = 0; k < count; ++k) {
        zem_test::GribField f;
        f.keys = zem_test::with(grid, Value{{"shortName", "t"},
                                            {"typeOfLevel", "isobaricInhPa"},
                                            {"level", 850},
                                            {"dataDate", 20240101},
                                            {"dataTime", k * 100},
                                            {"stepUnits", "h"},
                                            {"forecastTime", 0}});
        for (std::size_t p = 0; p < 12000; ++p) f.values.push_back(250 + 20 * std::sin(0.001 * static_cast<double>(p * (k + 1))));
        out.push_back(f);
    }
    return out;
}

}  // namespace

// A file that shrinks after its messages were framed and before they are
// read (a model still writing it, an archive remade in place): an error
// naming the file, never a crash (SIGBUS) nor bytes from past its new end.
// Each cut is read in a child process, where a crash fails the case.
TEST(Grib, AFileThatShrinksWhileItIsReadIsAnErrorForTheFile) {
    const auto dir = zem_test::scratch_dir();
    const std::string path = (dir / "shrinking.grib").string();
    const auto fields = hourly_fields(16);
    zem_test::write_grib(path, fields);
    const std::uintmax_t size = std::filesystem::file_size(path), message = size / 16;
    ASSERT_GT(message, 8192u);
    // The first message gone; the file cut in its tenth message; a cut
    // inside the last page of the file.
    for (const std::uintmax_t cut : {std::uintmax_t{0}, 9 * message + message / 2, size - 100}) {
        SCOPED_TRACE(fmt::format("cut to {} of {} bytes", cut, size));
        zem_test::write_grib(path, fields);
        EXPECT_EXIT(
            {
                detail::grib_after_framing = [cut](const std::string& p) { std::filesystem::resize_file(p, cut); };
                try {
                    open_grib(path);
                    std::fputs("read the file\n", stderr);
                    std::_Exit(1);
                } catch (const RuntimeError& e) {
                    std::fprintf(stderr, "%s\n", e.what());
                    std::_Exit(std::string(e.what()).rfind(path, 0) == 0 ? 0 : 2);
                }
            },
            ::testing::ExitedWithCode(0), "the file changed while it was read");
    }
}

// One grid described by messages of both editions (GRIB 1 for 1 January,
// GRIB 2 for 2 January, as a chain that changed its writer gives it) is one
// grid: both days are read, each point with its own value (refused before
// as "another grid than the first one"). A grid one step east, or stored
// south to north, stays another grid.
TEST(Grib, OneGridDescribedInBothEditionsIsOneGrid) {
    const auto dir = zem_test::scratch_dir();
    const Value grid = zem_test::regular_ll_grid(3, 4, 60, 0, 0.25, 0.25);
    const auto day = [&](const char* sample, long date, const Value& more) {
        zem_test::GribField f{sample, zem_test::with(grid, zem_test::with(Value{{"shortName", "t"}, {"level", 1000},
                                                                              {"dataDate", date}, {"dataTime", 0}},
                                                                        more)),
                              {}};
        for (std::size_t p = 0; p < 12; ++p) f.values.push_back(static_cast<double>(100 * (date % 100) + p));
        return f;
    };
    for (const auto& [first, second] : {std::pair{"regular_ll_pl_grib1", "regular_ll_pl_grib2"},
                                        std::pair{"regular_ll_pl_grib2", "regular_ll_pl_grib1"}}) {
        SCOPED_TRACE(first);
        const std::string path = (dir / "editions.grib").string();
        zem_test::write_grib(path, {day(first, 20240101, Value::object()), day(second, 20240102, Value::object())});
        const Dataset ds = open_grib(path);
        ASSERT_EQ(ds["t"].shape(), (std::vector<std::size_t>{2, 1, 1, 3, 4}));
        const auto& values = ds["t"].values<float>();
        for (std::size_t p = 0; p < 12; ++p) {
            EXPECT_EQ(values[p], static_cast<float>(100 + p)) << p;
            EXPECT_EQ(values[12 + p], static_cast<float>(200 + p)) << p;
        }
        for (const Value& other : {Value{{"longitudeOfFirstGridPointInDegrees", 0.25},
                                         {"longitudeOfLastGridPointInDegrees", 1.0}},
                                   Value{{"jScansPositively", 1},
                                         {"latitudeOfFirstGridPointInDegrees", 59.5},
                                         {"latitudeOfLastGridPointInDegrees", 60.0}}}) {
            zem_test::write_grib(path, {day(first, 20240101, Value::object()), day(second, 20240102, other)});
            expect_refused(path, "the message lies on another grid than the first one");
        }
    }
}

// A message whose adjacent rows scan in opposite directions (GRIB 2's
// alternativeRowScanning) places each value on its own point, in every
// combination with the other scanning flags: rows going west or east,
// north or south, points consecutive along rows or along columns, each on
// a grid of 3 rows (60 to 62 N) and 4 columns (10 to 13 E) whose value at
// a point is 100 x its latitude + its longitude. Every second line of
// consecutive points was read in storage order before (61 N read 6113,
// 6112, 6111, 6110 from 10 E where the flag says 6110 to 6113). The same
// on the narrowest grids, where one line of either kind holds one point or
// all of them (one row, one column, two rows), and with a point missing
// (a bitmap: 61 N 11 E, whose place in storage the flag moves). A file
// whose first message is stored plainly and whose second (2 January,
// +10000) has the flag set is one grid, each day on its points, and so is
// one whose first message has it and whose second does not.
TEST(Grib, AdjacentRowsScanningOppositeWaysPlaceEveryValueOnItsPoint) {
    const auto dir = zem_test::scratch_dir();
    const auto cell = [](double lat, double lon) { return 100 * lat + lon; };
    constexpr double missing = 9999;
    struct Shape {
        const char* name;
        long nj, ni;
        bool gap;  // 61 N 11 E missing
    };
    // The message of `flags` (and alternativeRowScanning when `alternate`)
    // for 1 January + `day` on a grid of `shape` from 60 N 10 E: values in
    // the order the flags scan them.
    const auto field = [&](const char* sample, const Shape& shape, bool west, bool north, bool by_column,
                           bool alternate, long day) {
        const long nj = shape.nj, ni = shape.ni;
        const double lat_n = 60.0 + static_cast<double>(nj - 1), lon_e = 10.0 + static_cast<double>(ni - 1);
        Value keys = zem_test::with(
            Value{{"iScansNegatively", west ? 1 : 0}, {"jScansPositively", north ? 1 : 0},
                  {"jPointsAreConsecutive", by_column ? 1 : 0}},
            Value{{"Ni", ni},
                  {"Nj", nj},
                  {"latitudeOfFirstGridPointInDegrees", north ? 60.0 : lat_n},
                  {"latitudeOfLastGridPointInDegrees", north ? lat_n : 60.0},
                  {"longitudeOfFirstGridPointInDegrees", west ? lon_e : 10.0},
                  {"longitudeOfLastGridPointInDegrees", west ? 10.0 : lon_e},
                  {"iDirectionIncrementInDegrees", 1.0},
                  {"jDirectionIncrementInDegrees", 1.0},
                  {"shortName", "t"},
                  {"level", 1000},
                  {"dataDate", 20240101 + day},
                  {"dataTime", 0}});
        if (alternate) keys["alternativeRowScanning"] = 1;
        if (shape.gap) {
            keys["bitmapPresent"] = 1;
            keys["missingValue"] = missing;
        }
        zem_test::GribField f{sample, keys, {}};
        // Point k of a row (or column) from its first point; lines of
        // consecutive points, every second one the other way with the flag.
        const auto lat_at = [&](long j) { return north ? 60.0 + static_cast<double>(j) : lat_n - static_cast<double>(j); };
        const auto lon_at = [&](long i) { return west ? lon_e - static_cast<double>(i) : 10.0 + static_cast<double>(i); };
        const long lines = by_column ? ni : nj, line = by_column ? nj : ni;
        for (long l = 0; l < lines; ++l) {
            for (long p = 0; p < line; ++p) {
                const long k = alternate && l % 2 == 1 ? line - 1 - p : p;
                const long j = by_column ? k : l, i = by_column ? l : k;
                const bool gone = shape.gap && lat_at(j) == 61 && lon_at(i) == 11;
                f.values.push_back(gone ? missing : cell(lat_at(j), lon_at(i)) + 10000.0 * static_cast<double>(day));
            }
        }
        return f;
    };
    const Shape shapes[] = {
        {"3x4", 3, 4, false}, {"1_row", 1, 4, false}, {"1_column", 3, 1, false},
        {"2_rows", 2, 4, false}, {"3x4_missing_61N_11E", 3, 4, true},
    };
    struct Case {
        const char* sample;
        bool west, north, by_column, alternate;
    };
    std::vector<Case> cases;
    for (const bool west : {false, true}) {
        for (const bool north : {false, true}) {
            for (const bool by_column : {false, true}) {
                cases.push_back({"regular_ll_pl_grib2", west, north, by_column, false});
                cases.push_back({"regular_ll_pl_grib2", west, north, by_column, true});
                cases.push_back({"regular_ll_pl_grib1", west, north, by_column, false});
            }
        }
    }
    const auto expect_on_points = [&](const Dataset& ds, const Shape& shape, std::size_t days) {
        const auto& lat = ds["latitude"].values<double>();
        const auto& lon = ds["longitude"].values<double>();
        const auto& values = ds["t"].values<float>();
        const auto nj = static_cast<std::size_t>(shape.nj), ni = static_cast<std::size_t>(shape.ni);
        ASSERT_EQ(lat.size(), nj);
        ASSERT_EQ(lon.size(), ni);
        ASSERT_EQ(values.size(), days * nj * ni);
        for (std::size_t d = 0; d < days; ++d) {
            for (std::size_t j = 0; j < nj; ++j) {
                for (std::size_t i = 0; i < ni; ++i) {
                    const float got = values[(d * nj + j) * ni + i];
                    if (shape.gap && lat[j] == 61 && lon[i] == 11) {
                        EXPECT_TRUE(std::isnan(got)) << "day " << d << " at 61 N 11 E: " << got;
                        continue;
                    }
                    EXPECT_EQ(got, static_cast<float>(cell(lat[j], lon[i]) + 10000.0 * static_cast<double>(d)))
                        << "day " << d << " at " << lat[j] << " N " << lon[i] << " E";
                }
            }
        }
    };
    for (const auto& shape : shapes) {
        for (const auto& c : cases) {
            const std::string name =
                fmt::format("{}_{}{}{}{}_{}", shape.name, c.west ? "west" : "east", c.north ? "_north" : "_south",
                            c.by_column ? "_by_column" : "", c.alternate ? "_alternate" : "", c.sample);
            SCOPED_TRACE(name);
            const std::string path = (dir / (name + ".grib")).string();
            zem_test::write_grib(path, {field(c.sample, shape, c.west, c.north, c.by_column, c.alternate, 0)});
            expect_on_points(open_grib(path), shape, 1);
        }
    }
    const Shape& plain = shapes[0];
    for (const bool alternate_first : {false, true}) {
        SCOPED_TRACE(alternate_first ? "alternate_then_plain" : "plain_then_alternate");
        const std::string both =
            (dir / (alternate_first ? "alternate_then_plain.grib" : "plain_then_alternate.grib")).string();
        zem_test::write_grib(both, {field("regular_ll_pl_grib2", plain, false, false, false, alternate_first, 0),
                                    field("regular_ll_pl_grib2", plain, false, false, false, !alternate_first, 1)});
        expect_on_points(open_grib(both), plain, 2);
    }
}

// A GRIB 2 message whose scanning mode puts points half a step off the
// grid's rows and columns (flags 5 and 6: the points of odd or even rows
// half a step along i; 7: every point half a step along j) is refused
// naming the file and the flag, as the first message and as a later one
// (read on the grid's axes before, each value half a step from its point);
// flag 8 alone (rows of Ni points) moves no point and is read.
TEST(Grib, ScanningModesThatOffsetPointsAreRefused) {
    const auto dir = zem_test::scratch_dir();
    const Value grid = zem_test::regular_ll_grid(3, 4, 62, 10, 1, 1);
    const auto field = [&](long scanning_mode, long day) {
        zem_test::GribField f{"regular_ll_pl_grib2",
                              zem_test::with(grid, Value{{"shortName", "t"}, {"level", 1000},
                                                         {"dataDate", 20240101 + day}, {"dataTime", 0},
                                                         {"scanningMode", scanning_mode}}),
                              {}};
        for (std::size_t p = 0; p < 12; ++p) f.values.push_back(static_cast<double>(100 * (day + 1) + p));
        return f;
    };
    struct Case {
        const char* name;
        long scanning_mode;  // WMO flag k is the value 2^(8 - k)
        std::string refused;
    };
    const Case cases[] = {
        {"flag_5", 8, "its scanning mode offsets the points of odd rows half a step along i (flag 5)"},
        {"flag_6", 4, "its scanning mode offsets the points of even rows half a step along i (flag 6)"},
        {"flag_7", 2, "its scanning mode offsets the points half a step along j (flag 7)"},
        {"flags_5_and_8", 9, "(flag 5)"},
        {"flag_8", 1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string first = (dir / (std::string(c.name) + "_first.grib")).string();
        const std::string later = (dir / (std::string(c.name) + "_later.grib")).string();
        zem_test::write_grib(first, {field(c.scanning_mode, 0)});
        zem_test::write_grib(later, {field(0, 0), field(c.scanning_mode, 1)});
        if (c.refused.empty()) {
            EXPECT_EQ(open_grib(first)["t"].values<float>()[5], 105.0f);
            EXPECT_EQ(open_grib(later)["t"].values<float>()[12 + 5], 205.0f);
            continue;
        }
        expect_refused(first, c.refused);
        expect_refused(later, c.refused);
    }
}

// A grid whose first point, last point, number of points and step do not
// agree is a damaged file, refused naming it: 81 longitudes whose first and
// last are both 12 E (read as a globe from -348 in steps of 4.5 before),
// 50 latitudes whose first and last are both 62 N (every row at 62 N), a
// step that does not lead from the first point to the last, a Gaussian
// grid whose rows end elsewhere than its last latitude, one column or row
// whose last longitude or latitude is another, rows beyond a pole. A last
// longitude on the first one's meridian is a full turn only where the file's step
// makes 360 degrees; a grid without steps is read from its corners.
TEST(Grib, AGridItsOwnDescriptionContradictsIsRefusedAsDamaged) {
    const auto dir = zem_test::scratch_dir();
    constexpr long ni = 81, nj = 50;
    // 66.9 to 62 N and 4 to 12 E every 0.1 degree.
    const Value good = zem_test::regular_ll_grid(nj, ni, 66.9, 4, 0.1, 0.1);
    const Value no_steps{{"iDirectionIncrementGiven", 0}, {"jDirectionIncrementGiven", 0}};
    struct Case {
        const char* name;
        const char* sample;
        Value keys;
        std::string refused;  // words of the error; empty: read
        double lat0 = 0, lat1 = 0, lon0 = 0, lon1 = 0;  // the axes' ends where read
    };
    const auto ll = [&](const Value& more) { return zem_test::with(good, more); };
    const Case cases[] = {
        {"good", "regular_ll_pl_grib2", good, "", 66.9, 62, 4, 12},
        {"good_grib1", "regular_ll_pl_grib1", good, "", 66.9, 62, 4, 12},
        {"good_without_steps", "regular_ll_pl_grib2", ll(no_steps), "", 66.9, 62, 4, 12},
        {"west_across_0", "regular_ll_pl_grib2",
         ll({{"iScansNegatively", 1}, {"longitudeOfFirstGridPointInDegrees", 4.0},
             {"longitudeOfLastGridPointInDegrees", 356.0}}),
         "", 66.9, 62, 4, -4},
        // The first and last longitude one meridian: a full turn only with
        // 80 steps of 4.5 degrees.
        {"globe_of_steps_4.5", "regular_ll_pl_grib2",
         ll({{"longitudeOfFirstGridPointInDegrees", 12.0}, {"iDirectionIncrementInDegrees", 4.5}}), "", 66.9, 62,
         -348, 12},
        {"equal_longitudes", "regular_ll_pl_grib2", ll({{"longitudeOfFirstGridPointInDegrees", 12.0}}),
         "81 longitudes from 12 to 12 going east: the first and last are one meridian, and neither 80 nor 81 steps "
         "of 0.1 go round the globe"},
        {"equal_longitudes_grib1", "regular_ll_pl_grib1", ll({{"longitudeOfFirstGridPointInDegrees", 12.0}}),
         "81 longitudes from 12 to 12 going east: the first and last are one meridian"},
        {"equal_longitudes_without_steps", "regular_ll_pl_grib2",
         ll(zem_test::with(no_steps, {{"longitudeOfFirstGridPointInDegrees", 12.0}})),
         "the first and last are one meridian, and the file gives no step"},
        {"equal_longitudes_west", "regular_ll_pl_grib2",
         ll({{"iScansNegatively", 1}, {"longitudeOfFirstGridPointInDegrees", 12.0}}),
         "81 longitudes from 12 to 12 going west: the first and last are one meridian"},
        {"longitude_step", "regular_ll_pl_grib2", ll({{"iDirectionIncrementInDegrees", 0.2}}),
         "81 longitudes from 4 to 12 going east are not 80 steps of 0.2"},
        {"equal_latitudes", "regular_ll_pl_grib2", ll({{"latitudeOfFirstGridPointInDegrees", 62.0}}),
         "50 latitudes from 62 to 62 lie on one parallel"},
        {"equal_latitudes_grib1", "regular_ll_pl_grib1", ll({{"latitudeOfFirstGridPointInDegrees", 62.0}}),
         "50 latitudes from 62 to 62 lie on one parallel"},
        {"equal_latitudes_without_steps", "regular_ll_pl_grib2",
         ll(zem_test::with(no_steps, {{"latitudeOfFirstGridPointInDegrees", 62.0}})),
         "50 latitudes from 62 to 62 lie on one parallel"},
        {"latitude_step", "regular_ll_pl_grib1", ll({{"jDirectionIncrementInDegrees", 0.25}}),
         "50 latitudes from 66.9 to 62 are not 49 steps of 0.25"},
        // Rows north of the North Pole (95 to 90.1 N) or south of the South
        // Pole: read as stored before, refused only by the maps.
        {"beyond_north_pole", "regular_ll_pl_grib2", zem_test::regular_ll_grid(nj, ni, 95, 4, 0.1, 0.1),
         "50 latitudes from 95 to 90.1: a latitude beyond a pole"},
        {"beyond_south_pole_grib1", "regular_ll_pl_grib1", zem_test::regular_ll_grid(nj, ni, -85.5, 4, 0.1, 0.1),
         "50 latitudes from -85.5 to -90.4: a latitude beyond a pole"},
        {"beyond_pole_going_north", "regular_ll_pl_grib2",
         ll({{"jScansPositively", 1}, {"latitudeOfFirstGridPointInDegrees", 89.0},
             {"latitudeOfLastGridPointInDegrees", 93.9}}),
         "50 latitudes from 89 to 93.9: a latitude beyond a pole"},
        // A first row a millionth of a degree past the pole is the pole's
        // grid line (within a hundredth of the step, as NetCDF reads it);
        // 0.002 degrees past it is beyond.
        {"pole_by_rounding", "regular_ll_pl_grib2", zem_test::regular_ll_grid(nj, ni, 90.000001, 4, 0.1, 0.1), "",
         90, 85.100001, 4, 12},
        {"past_the_pole_by_0.002", "regular_ll_pl_grib2", zem_test::regular_ll_grid(nj, ni, 90.002, 4, 0.1, 0.1),
         "50 latitudes from 90.002 to 85.102: a latitude beyond a pole"},
        {"to_the_pole", "regular_ll_pl_grib2", zem_test::regular_ll_grid(nj, ni, 90, 4, 0.1, 0.1), "", 90, 85.1, 4,
         12},
        // A way longer than a turn going east, twice round the globe or a
        // halo of 10 degrees on either side, read as stored (GRIB 1's
        // longitudes are signed; the loader reads each meridian once), where
        // it was refused as a grid whose first and last longitudes are one
        // meridian, "neither 80 nor 81 steps of 9 go round the globe".
        {"two_turns_grib1", "regular_ll_pl_grib1",
         ll({{"longitudeOfFirstGridPointInDegrees", 0.0}, {"longitudeOfLastGridPointInDegrees", 720.0},
             {"iDirectionIncrementInDegrees", 9.0}}), "", 66.9, 62, 0, 720},
        {"halo_grib1", "regular_ll_pl_grib1",
         ll({{"longitudeOfFirstGridPointInDegrees", -10.0}, {"longitudeOfLastGridPointInDegrees", 390.0},
             {"iDirectionIncrementInDegrees", 5.0}}), "", 66.9, 62, -10, 390},
        {"halo_west_grib1", "regular_ll_pl_grib1",
         ll({{"iScansNegatively", 1}, {"longitudeOfFirstGridPointInDegrees", 390.0},
             {"longitudeOfLastGridPointInDegrees", -10.0}, {"iDirectionIncrementInDegrees", 5.0}}),
         "", 66.9, 62, 390, -10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = (dir / (std::string(c.name) + ".grib")).string();
        zem_test::write_grib(path, {{c.sample, c.keys, std::vector<double>(ni * nj, 1.0)}});
        if (!c.refused.empty()) {
            expect_refused(path, c.refused);
            continue;
        }
        const Dataset ds = open_grib(path);
        const auto& lat = ds["latitude"].values<double>();
        const auto& lon = ds["longitude"].values<double>();
        ASSERT_EQ(lat.size(), static_cast<std::size_t>(nj));
        ASSERT_EQ(lon.size(), static_cast<std::size_t>(ni));
        EXPECT_NEAR(lat.front(), c.lat0, 1e-9);
        EXPECT_LE(std::abs(lat.front()), 90.0);
        EXPECT_NEAR(lat.back(), c.lat1, 1e-9);
        EXPECT_NEAR(lon.front(), c.lon0, 1e-9);
        EXPECT_NEAR(lon.back(), c.lon1, 1e-9);
    }
    // A Gaussian grid (the sample's N = 32) whose last latitude is its first.
    const std::string gauss = (dir / "gauss.grib").string();
    {
        const zem_test::GribField sample{"regular_gg_sfc_grib2", Value::object(), {}};
        zem_test::write_grib(gauss, {sample});
        const Dataset ds = open_grib(gauss);
        const double first = ds["latitude"].values<double>().front();
        zem_test::write_grib(gauss, {{"regular_gg_sfc_grib2", Value{{"latitudeOfLastGridPointInDegrees", first}}, {}}});
    }
    expect_refused(gauss, "Gaussian latitudes of N = 32 from");
    // One column at 4 E, or one row at 62 N, whose last longitude or
    // latitude is another (12 E, 66.9 N): read at the first before.
    for (const char* sample : {"regular_ll_pl_grib1", "regular_ll_pl_grib2"}) {
        SCOPED_TRACE(sample);
        const std::string column = (dir / "one_column.grib").string(), row = (dir / "one_row.grib").string();
        const Value one_column = zem_test::regular_ll_grid(nj, 1, 66.9, 4, 0.1, 0.1);
        const Value one_row = zem_test::regular_ll_grid(1, ni, 62, 4, 0.1, 0.1);
        zem_test::write_grib(column, {{sample, one_column, std::vector<double>(nj, 1.0)}});
        zem_test::write_grib(row, {{sample, one_row, std::vector<double>(ni, 1.0)}});
        EXPECT_EQ(open_grib(column)["longitude"].to_doubles(), std::vector<double>{4});
        EXPECT_EQ(open_grib(row)["latitude"].to_doubles(), std::vector<double>{62});
        zem_test::write_grib(column, {{sample, zem_test::with(one_column, {{"longitudeOfLastGridPointInDegrees", 12.0}}),
                                       std::vector<double>(nj, 1.0)}});
        zem_test::write_grib(row, {{sample, zem_test::with(one_row, {{"latitudeOfLastGridPointInDegrees", 66.9}}),
                                    std::vector<double>(ni, 1.0)}});
        expect_refused(column, "1 longitude from 4 to 12 going east: one column has one longitude");
        expect_refused(row, "1 latitude from 62 to 66.9: one row has one latitude");
    }
}

// A global grid is read from its own numbers at the resolution its file
// holds them in: every point of 0.1, 0.125, 1/3 and 0.75 degree grids in
// GRIB 1 (millidegrees: 1/3 is 0.333, its last point 359.667) and GRIB 2
// (microdegrees, and a step rounded to millidegrees), stored to the last
// point before the first meridian, to 360 (the first meridian twice), or
// with the last longitude the first: n points to the first meridian again
// where n - 1 steps of the file's step make 360 degrees, else a full turn
// of n points where n steps do (both agree at a millidegree where the
// points are many, and the turn one short is read where only it is made
// exactly): 3600 points of 0.1 from 0 to 0 are 0 .. 359.9, where they were
// read 360 / 3599 = 0.100028 apart, and 1080 points of a third of a degree
// from 0 to 0 are 0 .. 359.667; 3601 are 0 .. 360, not 360 / 3601 =
// 0.099972 apart. A last longitude within the file's resolution of the
// first one's meridian (0.000001 to 0, 0 to 359.999999) is that meridian.
// Grids whose step leads elsewhere stay refused.
TEST(Grib, GlobalGridsAreReadAtTheirFilesResolution) {
    const auto dir = zem_test::scratch_dir();
    constexpr long nj = 3;
    struct Case {
        std::string name;
        const char* sample;
        long ni;
        Value keys;            // the longitudes (first, last, step) as the file holds them
        double first = 0, step = 0;  // where read: point k is first + k step
        std::string refused = {};    // words of the error; empty: read
    };
    const auto lon = [](double first, double last, double step) {
        return Value{{"longitudeOfFirstGridPointInDegrees", first},
                     {"longitudeOfLastGridPointInDegrees", last},
                     {"iDirectionIncrementInDegrees", step}};
    };
    const double third = 1.0 / 3.0;
    std::vector<Case> cases;
    for (const char* sample : {"regular_ll_pl_grib1", "regular_ll_pl_grib2"}) {
        const std::string ed = std::string(sample).substr(std::string(sample).size() - 5);
        const auto name = [&](const char* what) { return fmt::format("{}_{}", what, ed); };
        const auto add = [&](const char* what, long ni, Value keys, double first, double step,
                             std::string refused = {}) {
            cases.push_back(Case{.name = name(what), .sample = sample, .ni = ni, .keys = std::move(keys),
                                 .first = first, .step = step, .refused = std::move(refused)});
        };
        add("0.1_to_359.9", 3600, lon(0, 359.9, 0.1), 0, 0.1);
        add("0.1_to_360", 3601, lon(0, 360, 0.1), 0, 0.1);
        add("0.1_turn_of_3600", 3600, lon(0, 0, 0.1), 0, 0.1);
        add("0.1_turn_of_3601", 3601, lon(0, 0, 0.1), -360, 0.1);
        add("0.1_from_-180_to_180", 3601, lon(-180, 180, 0.1), -180, 0.1);
        add("0.125_to_359.875", 2880, lon(0, 359.875, 0.125), 0, 0.125);
        add("0.125_to_360", 2881, lon(0, 360, 0.125), 0, 0.125);
        add("0.125_turn_of_2880", 2880, lon(0, 0, 0.125), 0, 0.125);
        add("third_to_359.667", 1080, lon(0, 360 - third, third), 0, third);
        add("third_to_360", 1081, lon(0, 360, third), 0, third);
        add("third_turn_of_1080", 1080, lon(0, 0, third), 0, third);
        add("third_turn_of_1081", 1081, lon(0, 0, third), -360, third);
        add("0.75_to_359.25", 480, lon(0, 359.25, 0.75), 0, 0.75);
        add("0.75_to_360", 481, lon(0, 360, 0.75), 0, 0.75);
        add("0.75_turn_of_480", 480, lon(0, 0, 0.75), 0, 0.75);
        add("0.75_turn_from_90", 480, lon(90, 90, 0.75), -270, 0.75);
        // A last longitude a millionth of a degree off the first one's
        // meridian is that meridian (GRIB 1 rounds it onto it): read 0.100028
        // apart in GRIB 2 before (the easternmost column 0.1 degrees off),
        // and 3601 points from 359.999999 to 0 refused.
        add("0.1_turn_from_0.000001", 3600, lon(0.000001, 0, 0.1), 0, 0.1);
        add("0.1_to_359.999999", 3600, lon(0, 359.999999, 0.1), 0, 0.1);
        add("0.1_from_359.999999_to_0", 3601, lon(359.999999, 0, 0.1), 0, 0.1);
        add("0.25_to_0.000001", 1440, lon(0, 0.000001, 0.25), 0, 0.25);
        // Damaged: the step makes no full turn of the points, or leads elsewhere.
        add("0.125_turn_of_3600", 3600, lon(0, 0, 0.125), 0, 0,
            "3600 longitudes from 0 to 0 going east: the first and last are one meridian, and neither 3599 nor 3600 "
            "steps of 0.125 go round the globe");
        add("0.1_turn_of_3000", 3000, lon(0, 0, 0.1), 0, 0, "neither 2999 nor 3000 steps of 0.1 go round the globe");
        add("third_with_step_0.25", 1080, lon(0, 360 - third, 0.25), 0, 0,
            "1080 longitudes from 0 to 359.667 going east are not 1079 steps of 0.25");
    }
    // GRIB 2 whose step is rounded to millidegrees (0.333 for a third).
    cases.push_back({"third_step_in_millidegrees_grib2", "regular_ll_pl_grib2", 1080,
                     Value{{"longitudeOfFirstGridPoint", 0},
                           {"longitudeOfLastGridPoint", 359666667},
                           {"iDirectionIncrement", 333000}},
                     0, third});
    // In microdegrees a step of 0.333 leads 0.36 degrees short of 359.666667.
    cases.push_back({"third_step_0.333001_grib2", "regular_ll_pl_grib2", 1080,
                     Value{{"longitudeOfFirstGridPoint", 0},
                           {"longitudeOfLastGridPoint", 359666667},
                           {"iDirectionIncrement", 333001}},
                     0, 0, "1080 longitudes from 0 to 359.667 going east are not 1079 steps of 0.333001"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = (dir / (c.name + ".grib")).string();
        const Value keys = zem_test::with(zem_test::regular_ll_grid(nj, c.ni, 1, 0, 1, 1), c.keys);
        zem_test::write_grib(path, {{c.sample, keys, std::vector<double>(static_cast<std::size_t>(c.ni * nj), 1.0)}});
        if (!c.refused.empty()) {
            expect_refused(path, c.refused);
            continue;
        }
        const Dataset ds = open_grib(path);
        const auto& lons = ds["longitude"].values<double>();
        ASSERT_EQ(lons.size(), static_cast<std::size_t>(c.ni));
        // As far as the file's numbers hold the point: a millidegree, on
        // the circle (a last longitude of 360 may be coded 0, and the grid
        // then read from -360 to 0).
        double worst = 0;
        for (std::size_t k = 0; k < lons.size(); ++k) {
            worst = std::max(worst, std::abs(std::remainder(lons[k] - (c.first + static_cast<double>(k) * c.step),
                                                            360.0)));
        }
        EXPECT_LE(worst, 1e-3) << lons.front() << " .. " << lons.back();
    }
}

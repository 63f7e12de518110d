#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <numeric>

#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "test_helpers.hpp"
#include "zem/base/errors.hpp"
#include "zem/base/numeric.hpp"
#include "zem/data/dataset.hpp"
#include "zem/data/netcdf/netcdf.hpp"
#include "zem/support/io.hpp"

namespace io = zem::io;
using zem::Column;
using zem::Table;
using zem::Timestamp;
using zem::Value;

namespace {

using zem::kNaN;
constexpr double kInf = std::numeric_limits<double>::infinity();

Timestamp ts(int y, int m, int d, int h = 0, int mi = 0, int s = 0) { return *zem::make_timestamp(y, m, d, h, mi, s); }

// Float, int, text, time, boolean and value columns, with the awkward
// cells of each: missing values, texts that look like missing markers or
// need quoting, sub-second times, infinities and tiny numbers.
Table sample_table() {
    return Table{
        {"time", Column(std::vector<std::optional<Timestamp>>{ts(2018, 1, 1), std::nullopt,
                                                              ts(2018, 1, 1, 12) + std::chrono::microseconds(250)})},
        {"site_id", Column(std::vector<std::optional<std::string>>{"AT0002R", "NA", std::nullopt})},
        {"site_name", Column(std::vector<std::optional<std::string>>{"Illmitz, \"Lake\"", "Z\u00fcrich\nline 2", "None"})},
        {"n_valid", Column(std::vector<std::int64_t>{24, 0, -3})},
        {"O3_obs", Column(std::vector<double>{31.5, kNaN, 1e-05})},
        {"O3_exp1", Column(std::vector<double>{kInf, -kInf, 350.0})},
        {"flag", Column(std::vector<bool>{true, false, true})},
        {"extra", Column(std::vector<Value>{Value{{"a", 1}}, nullptr, "text"})},
    };
}

const Value kUnits = {{"O3_obs", "ppb"}, {"O3_exp1", "\u00b5g/m3"}};
const Value kAttrs = {{"title", "ZEM evaluation"}, {"valid_station_count", "2 Sites"}, {"unit_to", ""},
                      {"count", 3},         {"scale", 0.5},  {"experiments", Value::array({"exp1"})},
                      {"nested", {{"k", true}}}, {"flag", false}, {"nothing", nullptr}};

std::string base_in(const std::string& test, const std::string& name) {
    return (zem_test::scratch_dir("io_" + test) / "sub" / "dir" / name).string();
}

}  // namespace

TEST(IoRoundTrip, BothFormatsKeepColumnsTypesValuesUnitsAndAttributes) {
    const Table t = sample_table();
    for (const std::string fmt : {"csv", "nc"}) {
        SCOPED_TRACE(fmt);
        const std::string base = base_in("roundtrip_" + fmt, "stations_O3");
        io::save_data({.df = t, .output_file_base = base, .save_format = fmt, .debug = true,
                       .variable_units = kUnits, .global_attributes = kAttrs});
        ASSERT_TRUE(std::filesystem::is_regular_file(base + "." + fmt));  // folder made with its parents
        const auto r = io::read_data(base, fmt, true, true);
        EXPECT_EQ(r.table.columns(), t.columns());
        EXPECT_TRUE(r.table == t) << r.table.to_string();
        EXPECT_EQ(r.units, kUnits);
        EXPECT_EQ(r.attributes, kAttrs);
        // Without return_units the units are left out.
        EXPECT_EQ(io::read_data(base, fmt).units, Value::object());
    }
}

TEST(IoRoundTrip, EmptyTablesAndOddHeaders) {
    const Table no_rows{{"time", Column(std::vector<std::optional<std::string>>{})},
                        {"site_id", Column(std::vector<std::optional<std::string>>{})},
                        {"O3_obs", Column(std::vector<double>{})}};
    const Table hash_first{{"#id", Column(std::vector<std::int64_t>{1, 2})}};
    const Table one_empty_cell{{"v", Column(std::vector<double>{kNaN})}};
    // Names NetCDF does not take as variable names, and one that is its dimension's.
    const Table odd_names{{"", Column(std::vector<std::int64_t>{1})},
                          {"a/b", Column(std::vector<std::int64_t>{2})},
                          {"row", Column(std::vector<std::int64_t>{3})},
                          {"col1", Column(std::vector<std::int64_t>{4})},
                          {"x ", Column(std::vector<std::int64_t>{5})}};
    for (const std::string fmt : {"csv", "nc"}) {
        SCOPED_TRACE(fmt);
        int i = 0;
        for (const Table* t : {&no_rows, &hash_first, &one_empty_cell, &odd_names, static_cast<const Table*>(nullptr)}) {
            const Table empty;
            const Table& table = t ? *t : empty;
            const std::string base = base_in("empty_" + fmt + std::to_string(i++), "t");
            io::save_data({.df = table, .output_file_base = base, .save_format = fmt});
            const auto r = io::read_data(base, fmt, true);
            EXPECT_TRUE(r.table == table) << r.table.to_string();
            EXPECT_EQ(r.table.columns(), table.columns());
        }
    }
}

TEST(IoErrors, FormatsMissingAndUnreadableFiles) {
    const Table t = sample_table();
    const std::string base = base_in("errors", "t");
    EXPECT_THROW(io::save_data({.df = t, .output_file_base = base, .save_format = "xlsx"}), zem::ValueError);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(base).parent_path()));
    EXPECT_THROW(io::save_data({.df = t, .output_file_base = base, .variable_units = Value("ppb")}), zem::TypeError);
    EXPECT_THROW(io::read_data(base, "parquet"), zem::ValueError);
    for (const std::string fmt : {"csv", "nc"}) EXPECT_THROW(io::read_data(base, fmt), zem::FileNotFoundError);

    // A folder where the file should be, and a file that cannot be opened.
    std::filesystem::create_directories(base + ".csv");
    EXPECT_THROW(io::read_data(base, "csv"), zem::FileNotFoundError);
    if (::geteuid() != 0) {
        const std::string locked = base_in("errors_locked", "t");
        io::save_data({.df = t, .output_file_base = locked});
        std::filesystem::permissions(locked + ".csv", std::filesystem::perms::none);
        EXPECT_THROW(io::read_data(locked, "csv"), zem::FileNotFoundError);
    }
    // Writing where a file blocks the folder is raised, not ignored.
    const auto blocked = zem_test::scratch_dir("io_errors_blocked");
    { std::ofstream(blocked / "file") << "x"; }
    const std::string under_file = (blocked / "file" / "t").string();
    EXPECT_THROW(io::save_data({.df = t, .output_file_base = under_file}), zem::Error);
}

TEST(IoErrors, AFailedReplacementKeepsTheEarlierFile) {
    const Table good = sample_table();
    std::vector<double> many(200000, 0.125);
    const Table large{{"x", Column(std::move(many))}};
    for (const std::string fmt : {"csv", "nc"}) {
        SCOPED_TRACE(fmt);
        const std::string base = base_in("replace_" + fmt, "t");
        io::save_data({.df = good, .output_file_base = base, .save_format = fmt, .variable_units = kUnits});
        const std::string before = zem_test::read_file(base + "." + fmt);
        const int status = zem_test::run_with_file_size_limit(64 * 1024, [&] {
            try {
                io::save_data({.df = large, .output_file_base = base, .save_format = fmt});
            } catch (const zem::Error&) {
                return 0;
            }
            return 1;
        });
        EXPECT_EQ(status, 0);
        EXPECT_EQ(zem_test::read_file(base + "." + fmt), before);
        EXPECT_TRUE(zem_test::temp_files_in(std::filesystem::path(base).parent_path()).empty());
    }
}

// Columns left out: the table of the rest, for every format and for files
// without column types; a left-out cell that is not of its column's type is
// no error, a kept one still is.
TEST(IoReadWithout, TableOfTheOtherColumnsWhateverTheFile) {
    const Table t = sample_table();
    const std::vector<std::string> leave_out{"site_name", "n_valid", "flag", "not_in_the_file"};
    const Table rest = t.drop({"site_name", "n_valid", "flag"});
    const auto dir = zem_test::scratch_dir("io_without");
    for (const std::string fmt : {"csv", "nc"}) {
        SCOPED_TRACE(fmt);
        const std::string base = (dir / "t").string();
        io::save_data({.df = t, .output_file_base = base, .save_format = fmt, .variable_units = kUnits,
                       .global_attributes = kAttrs});
        const auto r = io::read_data_without(base, fmt, leave_out, true);
        EXPECT_TRUE(r.table == rest) << r.table.to_string();
        EXPECT_EQ(r.units, kUnits);
        EXPECT_EQ(r.attributes, kAttrs);
        EXPECT_TRUE(io::read_data_without(base, fmt, {}).table == t);
    }
    const std::string base = (dir / "t").string();
    std::string text = zem_test::read_file(base + ".csv");
    text.replace(text.find(",24,"), 4, ",2x,");
    { std::ofstream(base + ".csv", std::ios::binary) << text; }
    EXPECT_TRUE(io::read_data_without(base, "csv", leave_out).table == rest);
    EXPECT_THROW(io::read_data_without(base, "csv", {"flag"}), zem::ValueError);
    // A row with more fields than the header is refused as by read_data.
    { std::ofstream(base + ".csv", std::ios::app) << "a,b,c,d,e,f,g,h,i\n"; }
    EXPECT_THROW(io::read_data_without(base, "csv", leave_out), zem::ValueError);

    { std::ofstream(dir / "obs.csv") << "time,site_id,value\n2018-01-01 00:00:00,010,1.5\n"; }
    const auto f = io::read_data_without((dir / "obs").string(), "csv", {"time"});
    EXPECT_EQ(f.table.columns(), (std::vector<std::string>{"site_id", "value"}));
    EXPECT_EQ(f.table.strings("site_id")[0], "010");
    EXPECT_THROW(io::read_data_without((dir / "missing").string(), "csv", {}), zem::FileNotFoundError);
}

// Types inferred from the texts, but station ids (site_id, station_id) are
// texts as written, also when they are digits only: "007" and "7" are two
// stations.
TEST(IoForeignFiles, CsvTypesInferredAndDatesKeptAsText) {
    const auto dir = zem_test::scratch_dir("io_foreign_csv");
    {
        std::ofstream(dir / "obs.csv") << "time,site_id,value,station_id,n\n2018-01-01 00:00:00,007,1.5,060371103,3\n"
                                          "2018-01-02 00:00:00,7,,11,4\n";
    }
    { std::ofstream(dir / "header_only.csv") << "time,site_id,value\n"; }
    const auto r = io::read_data((dir / "obs").string(), "csv", true);
    EXPECT_EQ(r.table.strings("time")[0], "2018-01-01 00:00:00");
    EXPECT_EQ(r.table.strings("site_id").to_vector(), (std::vector<std::optional<std::string>>{"007", "7"}));
    EXPECT_EQ(r.table.strings("station_id").to_vector(), (std::vector<std::optional<std::string>>{"060371103", "11"}));
    EXPECT_EQ(r.table.ints("n")[1], 4);
    EXPECT_TRUE(std::isnan(r.table.floats("value")[1]));
    EXPECT_EQ(r.units, Value::object());
    const auto h = io::read_data((dir / "header_only").string(), "csv");
    EXPECT_EQ(h.table.num_rows(), 0u);
    EXPECT_EQ(h.table.columns(), (std::vector<std::string>{"time", "site_id", "value"}));
}

TEST(IoForeignFiles, NetcdfFlattenedWithUnits) {
    const auto dir = zem_test::scratch_dir("io_foreign_nc");
    zem::Dataset ds;
    ds.set_coord("station", zem::Variable("station", std::vector<std::string>{"A", "B"}));
    ds.set_data_var("O3", zem::Variable("station", std::vector<double>{1.0, 2.0}, Value{{"units", "ppb"}}));
    ds.attrs["source"] = "elsewhere";
    zem::write_netcdf(ds, (dir / "f.nc").string());
    const auto r = io::read_data((dir / "f").string(), "nc", true);
    EXPECT_EQ(r.table.columns(), (std::vector<std::string>{"station", "O3"}));
    EXPECT_EQ(r.table.floats("O3")[1], 2.0);
    EXPECT_EQ(r.units, (Value{{"O3", "ppb"}}));
    EXPECT_EQ(r.attributes["source"], "elsewhere");
}

TEST(IoCsvLayout, CommentLinesThenPlainCsv) {
    const Table t{{"time", Column(std::vector<std::optional<std::string>>{"2018-01-01 00:00:00"})},
                  {"O3", Column(std::vector<double>{2.0})}};
    const std::string base = base_in("layout", "t");
    io::save_data({.df = t, .output_file_base = base, .variable_units = Value{{"O3", "ppb"}},
                   .global_attributes = Value{{"title", "ZEM evaluation"}}});
    EXPECT_EQ(zem_test::read_file(base + ".csv"),
              "# zem-units: {\"O3\":\"ppb\"}\n"
              "# zem-attributes: {\"title\":\"ZEM evaluation\"}\n"
              "# zem-dtypes: {\"time\":\"string\",\"O3\":\"float64\"}\n"
              "time,O3\n"
              "2018-01-01 00:00:00,2.0\n");
}

// Files are read through a buffer of a few megabytes; the result must not
// depend on where its blocks end (inside a quoted line end, a CRLF, a faulty
// cell far into the file).
TEST(IoLargeCsv, FilesLargerThanTheBuffer) {
    const Table one = sample_table();
    const std::size_t copies = 40000;  // about 10 MB
    std::vector<Table> parts(copies, one);
    const Table big = Table::concat(parts);
    const Table plain = big.drop({"site_name", "extra"});

    const std::string base = base_in("large", "big");
    for (const Table* t : {&big, &plain}) {
        io::save_data({.df = *t, .output_file_base = base});
        const auto r = io::read_data(base);
        EXPECT_EQ(r.table.num_rows(), t->num_rows());
        EXPECT_TRUE(r.table == *t);
    }
    {
        // Written in blocks on several threads: the lines of the small
        // table, copy after copy, in order.
        const std::string small = base_in("large", "small");
        io::save_data({.df = one, .output_file_base = small});
        const std::string one_text = zem_test::read_file(small + ".csv");
        const std::size_t header_end = one_text.find("\ntime,") + 1;
        const std::size_t rows_at = one_text.find('\n', header_end) + 1;
        io::save_data({.df = big, .output_file_base = base});
        const std::string big_text = zem_test::read_file(base + ".csv");
        std::string want = one_text.substr(0, rows_at);
        for (std::size_t k = 0; k < copies; ++k) want.append(one_text, rows_at);
        EXPECT_TRUE(big_text == want);
    }
    io::save_data({.df = plain, .output_file_base = base});

    // CRLF line ends throughout.
    std::string text = zem_test::read_file(base + ".csv");
    std::string crlf;
    crlf.reserve(text.size() + text.size() / 20);
    for (char c : text) {
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    { std::ofstream(base + ".csv", std::ios::binary) << crlf; }
    EXPECT_TRUE(io::read_data(base).table == plain);

    // A faulty cell near the end is reported on its own line.
    const std::size_t at = text.rfind("31.5");
    ASSERT_NE(at, std::string::npos);
    const auto line = static_cast<std::size_t>(std::count(text.begin(), text.begin() + static_cast<long>(at), '\n')) + 1;
    text.replace(at, 4, "3x.5");
    { std::ofstream(base + ".csv", std::ios::binary) << text; }
    try {
        io::read_data(base);
        ADD_FAILURE() << "no error";
    } catch (const zem::ValueError& e) {
        EXPECT_NE(std::string(e.what()).find(": line " + std::to_string(line) + ": column 'O3_obs': '3x.5'"),
                  std::string::npos)
            << e.what();
    }
}

namespace {

// Restores the default read buffer when a test ends.
struct BlockBytes {
    explicit BlockBytes(std::size_t bytes) { io::testing::set_csv_block_bytes(bytes); }
    ~BlockBytes() { io::testing::set_csv_block_bytes(0); }
};

// Restores the default cut into parts when a test ends.
using PartBytes = io::testing::CsvPartBytes;

}  // namespace

// Every cut of the text by the buffer or into parts read side by side gives
// the same table: blocks of a few bytes end inside quoted fields, between CR
// and LF, inside the comment lines and inside records longer than the
// block; parts begin after line ends inside quoted fields too.
TEST(IoLargeCsv, TinyBuffersAndPartsGiveTheSameTable) {
    const std::string base = base_in("blocks", "t");
    Table t = sample_table();
    t = Table::concat({t, t, t});
    io::save_data({.df = t, .output_file_base = base, .variable_units = kUnits, .global_attributes = kAttrs});
    const std::string lf = zem_test::read_file(base + ".csv");
    std::string crlf;
    for (char c : lf) {
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    // Lone CRs after the comment lines (which end with LF).
    std::string cr = lf;
    for (std::size_t i = cr.find("\ntime") + 1; i < cr.size(); ++i) {
        if (cr[i] == '\n') cr[i] = '\r';
    }
    // Empty lines between records and no line end after the last.
    std::string gaps = lf;
    gaps.insert(gaps.find("\n", gaps.find("AT0002R")) + 1, "\n\r\n");
    gaps.pop_back();
    for (const auto& [name, text] : std::vector<std::pair<std::string, std::string>>{
             {"lf", lf}, {"crlf", crlf}, {"cr", cr}, {"gaps", gaps}}) {
        { std::ofstream(base + ".csv", std::ios::binary) << text; }
        // CR and CRLF change the line end inside the quoted name too.
        const Table expected = name == "lf" || name == "gaps" ? t : io::read_data(base).table;
        EXPECT_EQ(expected.num_rows(), t.num_rows());
        for (std::size_t bytes : {1u, 2u, 3u, 5u, 8u, 13u, 64u, 4096u}) {
            SCOPED_TRACE(name + ", block " + std::to_string(bytes));
            const BlockBytes b(bytes);
            const auto r = io::read_data(base, "csv", true);
            EXPECT_TRUE(r.table == expected) << r.table.to_string();
            EXPECT_EQ(r.units, kUnits);
            EXPECT_EQ(r.attributes, kAttrs);
        }
        for (std::size_t part : {30u, 70u, 150u, 400u}) {
            for (std::size_t bytes : {3u, 64u, 0u}) {
                SCOPED_TRACE(name + ", parts of " + std::to_string(part) + " bytes, block " + std::to_string(bytes));
                const PartBytes p(part);
                const BlockBytes b(bytes);
                const auto r = io::read_data(base, "csv", true);
                EXPECT_TRUE(r.table == expected) << r.table.to_string();
                EXPECT_EQ(r.units, kUnits);
                EXPECT_TRUE(io::read_data_without(base, "csv", {"site_name", "flag"}).table ==
                            expected.drop({"site_name", "flag"}));
            }
        }
    }
    // A faulty cell names its line whatever the block.
    std::string bad = lf;
    const std::size_t at = bad.rfind("31.5");
    const std::string line = std::to_string(std::count(bad.begin(), bad.begin() + static_cast<long>(at), '\n') + 1);
    bad.replace(at, 4, "3x.5");
    { std::ofstream(base + ".csv", std::ios::binary) << bad; }
    for (std::size_t bytes : {1u, 7u, 0u}) {
        const BlockBytes b(bytes);
        const PartBytes p(bytes == 0 ? 0 : 100);
        EXPECT_THROW(
            try { io::read_data(base); } catch (const zem::ValueError& e) {
                EXPECT_NE(std::string(e.what()).find(": line " + line + ": column 'O3_obs': '3x.5'"), std::string::npos)
                    << e.what();
                throw;
            },
            zem::ValueError);
    }
}

// The parts of a file read row by row walk its rows, one part after the
// other, as one reader walks them: a row whose quoted field holds commas
// is one row wherever the parts begin; a small file is not cut.
TEST(IoLargeCsv, RowsInPartsAreTheRowsOfTheFile) {
    const std::string base = base_in("row_parts", "t");
    std::vector<std::optional<std::string>> ids, names;
    std::vector<double> values;
    for (int i = 0; i < 40; ++i) {
        ids.push_back(fmt::format("S{:02}", i));
        names.push_back(fmt::format("place {}, hill {}", i, i % 3));
        values.push_back(i * 0.5);
    }
    io::save_data({.df = Table{{"site_id", Column(ids)}, {"site_name", Column(names)}, {"o3", Column(values)}},
                   .output_file_base = base});
    const auto rows_of = [](io::CsvRows& r) {
        std::vector<std::string> out;
        while (r.next()) out.push_back(fmt::format("{}|{}|{}", *r.text(0), *r.text(1), std::get<double>(r.cell(2))));
        return out;
    };
    std::vector<std::string> want;
    for (int i = 0; i < 40; ++i) want.push_back(fmt::format("S{:02}|place {}, hill {}|{}", i, i, i % 3, i * 0.5));
    for (const std::size_t part : {std::size_t{0}, std::size_t{40}, std::size_t{300}}) {
        SCOPED_TRACE(part);
        const PartBytes p(part);
        io::CsvRows whole(base);
        std::vector<io::CsvRows> parts = whole.parts();
        if (part == 0) {
            EXPECT_TRUE(parts.empty());
            EXPECT_EQ(rows_of(whole), want);
            continue;
        }
        if (part == 40) { EXPECT_EQ(parts.size(), 8u); }  // at most 8
        EXPECT_GT(parts.size(), 1u);
        std::vector<std::string> got;
        for (io::CsvRows& r : parts) {
            EXPECT_EQ(r.columns(), whole.columns());
            for (auto& row : rows_of(r)) got.push_back(std::move(row));
        }
        EXPECT_EQ(got, want);
    }
    io::CsvRows read(base);
    ASSERT_TRUE(read.next());
    EXPECT_THROW((void)read.parts(), zem::ValueError);  // a row was read
}

// Rows one at a time: the same cells as read_data's table, and its errors.
TEST(IoCsvRows, CellsAndErrorsAsReadData) {
    const std::string base = base_in("rows", "t");
    const Table t = sample_table();
    io::save_data({.df = t, .output_file_base = base, .variable_units = kUnits, .global_attributes = kAttrs});
    for (std::size_t bytes : {3u, 0u}) {
        const BlockBytes b(bytes);
        io::CsvRows rows(base);
        ASSERT_TRUE(rows.typed());
        EXPECT_EQ(rows.columns(), t.columns());
        EXPECT_EQ(rows.units(), kUnits);
        EXPECT_EQ(rows.attributes(), kAttrs);
        EXPECT_EQ(rows.find("O3_obs"), std::optional<std::size_t>(4));
        EXPECT_EQ(rows.find("O3"), std::nullopt);
        std::size_t r = 0;
        while (rows.next()) {
            ASSERT_LT(r, t.num_rows());
            for (std::size_t c = 0; c < t.num_columns(); ++c) {
                SCOPED_TRACE(t.columns()[c] + " row " + std::to_string(r));
                EXPECT_EQ(rows.dtype(c), t.column(c).dtype());
                rows.check(c);
                const zem::Cell cell = rows.cell(c);
                if (t.column(c).dtype() == zem::DType::value) {
                    const Value want = t.column(c).value(r);
                    EXPECT_EQ(want.is_null() ? Value() : std::get<Value>(cell), want);
                } else if (t.column(c).dtype() == zem::DType::float64) {
                    const double want = t.column(c).floats()[r];
                    const double got = std::get<double>(cell);
                    EXPECT_TRUE(got == want || (std::isnan(got) && std::isnan(want)));
                } else {
                    EXPECT_TRUE(cell == t.column(c).cell(r));
                }
            }
            ++r;
        }
        EXPECT_EQ(r, t.num_rows());
    }
    EXPECT_EQ(io::CsvRows(base).text(1), std::nullopt);  // no row yet: no fields

    // A faulty cell: read_data's message, from cell() and check() alike.
    std::string text = zem_test::read_file(base + ".csv");
    text.replace(text.rfind("350.0"), 5, "35o.0");
    { std::ofstream(base + ".csv", std::ios::binary) << text; }
    std::string expected;
    try {
        io::read_data(base);
    } catch (const zem::ValueError& e) {
        expected = e.what();
    }
    ASSERT_FALSE(expected.empty());
    io::CsvRows rows(base);
    std::string got;
    while (rows.next()) {
        EXPECT_EQ(rows.text(5).has_value(), true);
        try {
            rows.check(5);
        } catch (const zem::ValueError& e) {
            got = e.what();
        }
    }
    EXPECT_EQ(got, expected);

    // Too many fields, a missing file and an untyped file.
    { std::ofstream(base + ".csv", std::ios::binary) << "# zem-dtypes: {\"a\": \"int64\"}\na\n1,2\n"; }
    io::CsvRows extra(base);
    EXPECT_THROW(extra.next(), zem::ValueError);
    EXPECT_THROW(io::CsvRows(base + "_missing"), zem::FileNotFoundError);
    { std::ofstream(base + ".csv", std::ios::binary) << "a,b\n1,2\n"; }
    EXPECT_FALSE(io::CsvRows(base).typed());
}

// A table written a piece of rows at a time is the file save_data writes
// for the whole table, byte for byte, whatever the cut (empty pieces, a
// piece of one row, pieces of many blocks); a piece of other columns or
// types is refused, and a writer dropped before its commit leaves no file.
TEST(IoCsvTableWriter, PiecesGiveTheFileOfTheWholeTable) {
    const Table small = sample_table();
    std::vector<std::size_t> repeat;
    for (std::size_t i = 0; i < 70000; ++i) repeat.push_back(i % small.num_rows());
    const Table large = small.take(repeat);
    struct Case {
        std::string name;
        const Table* table;
        std::vector<std::size_t> cuts;  // piece ends
    };
    const std::vector<Case> cases{{"one_piece", &small, {3}},
                                  {"row_by_row_and_empty", &small, {0, 1, 1, 2, 3}},
                                  {"large", &large, {1, 16385, 16385, 50000, 70000}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string whole = base_in("writer_" + c.name, "whole");
        const std::string pieces = (std::filesystem::path(whole).parent_path() / "pieces").string();
        io::save_data({.df = *c.table, .output_file_base = whole, .variable_units = kUnits,
                       .global_attributes = kAttrs});
        std::vector<std::pair<std::string, zem::DType>> columns;
        for (std::size_t k = 0; k < c.table->num_columns(); ++k) {
            columns.emplace_back(c.table->columns()[k], c.table->column(k).dtype());
        }
        io::CsvTableWriter file({.output_file_base = pieces, .columns = columns, .variable_units = kUnits,
                                 .global_attributes = kAttrs});
        std::size_t begin = 0;
        for (std::size_t end : c.cuts) {
            std::vector<std::size_t> rows(end - begin);
            std::iota(rows.begin(), rows.end(), begin);
            file.write(c.table->take(rows));
            begin = end;
        }
        EXPECT_FALSE(std::filesystem::exists(pieces + ".csv"));
        file.commit();
        EXPECT_EQ(zem_test::read_file(pieces + ".csv"), zem_test::read_file(whole + ".csv"));
    }

    const std::string base = base_in("writer_refused", "t");
    {
        io::CsvTableWriter file({.output_file_base = base, .columns = {{"x", zem::DType::float64}}});
        file.write(Table{{"x", Column(std::vector<double>{1.5})}});
        EXPECT_THROW(file.write(Table{{"x", Column(std::vector<std::int64_t>{1})}}), zem::ValueError);
        EXPECT_THROW(file.write(Table{{"y", Column(std::vector<double>{1.5})}}), zem::ValueError);
    }
    EXPECT_FALSE(std::filesystem::exists(base + ".csv"));
    EXPECT_TRUE(zem_test::temp_files_in(std::filesystem::path(base).parent_path()).empty());
}

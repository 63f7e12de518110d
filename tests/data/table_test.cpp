#include "zem/data/table.hpp"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <unordered_map>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "table_checks.hpp"

#include "test_helpers.hpp"
#include "zem/base/atomic_file.hpp"
#include "zem/base/errors.hpp"
#include "zem/base/text.hpp"
#include "zem/data/csv_preamble.hpp"

namespace zem {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::ThrowsMessage;

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
using Strs = std::vector<std::optional<std::string>>;
using Times = std::vector<std::optional<Timestamp>>;

using zem_test::texts;
using zem_test::ts;

std::filesystem::path scratch_dir(const std::string& name) {
    auto dir = zem_test::tmp_base() / ("table_test_" + name);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

Table every_type() {
    return Table{
        {"f", std::vector<double>{1.5, NaN, 2.0, -0.25}},
        {"i", std::vector<std::int64_t>{1, -2, 3, 40000000000}},
        {"s", Strs{"a,b", std::nullopt, "say \"x\"", "multi\nline"}},
        {"t", Times{ts("2018-01-01 00:00:00"), std::nullopt, ts("2018-01-01 12:30:00.250"), ts("1999-12-31")}},
        {"b", std::vector<bool>{true, false, false, true}},
        {"v", std::vector<Value>{Value(1), Value("x"), Value(), Value(true)}},
    };
}

TEST(TableCsv, RoundTripOfEveryType) {
    const Table t = every_type();
    const std::string text = t.to_csv();
    EXPECT_EQ(text.substr(0, text.find('\n')), "f,i,s,t,b,v");
    EXPECT_THAT(text, HasSubstr("2.0,3,\"say \"\"x\"\"\",2018-01-01 12:30:00.250000,False,"));
    EXPECT_THAT(text, HasSubstr("\n,-2,,,False,x\n"));  // missing cells are empty

    const Table back = read_csv_text(text, {.dtype = {{"v", DType::value}}, .parse_dates = {"t"}});
    EXPECT_EQ(back, t) << back.to_string();

    // Through a file, and with every type given.
    const auto path = scratch_dir("roundtrip") / "t.csv";
    t.to_csv(path, {.line_end = "\r\n"});
    read_csv_args all;
    for (const auto& n : t.columns()) all.dtype[n] = t[n].dtype();
    EXPECT_EQ(read_csv(path, all), t);

    // A file of many megabytes (written in pieces) holds the same text.
    std::vector<Table> copies(60000, t);
    const Table big = Table::concat(copies);
    big.to_csv(path);
    EXPECT_TRUE(zem_test::read_file(path) == big.to_csv());
}

TEST(TableCsv, RepeatedHeaderNames) {
    // Each repeat takes the smallest free suffix, also around names that
    // already carry one.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"a,a,a.1,a", {"a", "a.1", "a.1.1", "a.2"}},
        {"a.1,a,a", {"a.1", "a", "a.2"}},
        {"a,,a,", {"a", "Unnamed: 1", "a.1", "Unnamed: 3"}},
        {"a,a.2,a,a,a", {"a", "a.2", "a.1", "a.3", "a.4"}},
    };
    for (const auto& [header, names] : cases) {
        EXPECT_EQ(read_csv_text(header + "\n").columns(), names) << header;
    }
    // A header of one name repeated over a megabyte reads quickly (it used
    // to take time cubic in the number of repeats).
    std::string wide;
    for (int i = 0; i < 75000; ++i) wide += i ? ",concentration" : "concentration";
    const Table t = read_csv_text(wide + "\n");
    ASSERT_EQ(t.num_columns(), 75000u);
    EXPECT_EQ(t.columns()[74999], "concentration.74999");
}

TEST(TableCsv, FailedWriteKeepsTheEarlierFile) {
    const auto dir = zem_test::scratch_dir("table_csv_replace");
    const auto path = dir / "t.csv";
    const Table small{{"x", Column(std::vector<double>{1, 2})}};
    small.to_csv(path);
    const Table large{{"x", Column(std::vector<double>(100000, 0.5))}};
    const int status = zem_test::run_with_file_size_limit(16 * 1024, [&] {
        try {
            large.to_csv(path);
        } catch (const Error&) {
            return 0;
        }
        return 1;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(zem_test::read_file(path), "x\n1.0\n2.0\n");
    EXPECT_TRUE(zem_test::temp_files_in(dir).empty());
}

TEST(TableCsv, TypeInference) {
    const Table t = read_csv_text(
        "ints,gap,dec,txt,ids,flags,none,mixed\n"
        "1,1,1.5,a,007,True,,1\n"
        "2,,2,NA,010,False,NaN,x\n"
        "+3,3,1e3,c,020,True,,2.5\n");
    EXPECT_EQ(t["ints"].dtype(), DType::int64);
    EXPECT_THAT(t.ints("ints"), ElementsAre(1, 2, 3));
    EXPECT_EQ(t["gap"].dtype(), DType::float64);  // whole numbers with a missing cell
    EXPECT_TRUE(std::isnan(t.floats("gap")[1]));
    EXPECT_THAT(t.floats("dec"), ElementsAre(1.5, 2.0, 1000.0));
    EXPECT_EQ(t.strings("txt"), (Strs{"a", std::nullopt, "c"}));  // "NA" is a missing marker
    EXPECT_THAT(t.ints("ids"), ElementsAre(7, 10, 20));
    EXPECT_THAT(t.bools("flags"), ElementsAre(true, false, true));
    EXPECT_EQ(t["none"].dtype(), DType::float64);
    // A column that turns to text late keeps its earlier cells as written.
    EXPECT_EQ(t.strings("mixed"), (Strs{"1", "x", "2.5"}));
    // A sign after "+" makes no number.
    const Table signs = read_csv_text("i,f\n+-5,+-1.5\n++5,+-inf\n");
    EXPECT_EQ(signs.strings("i"), (Strs{"+-5", "++5"}));
    EXPECT_EQ(signs.strings("f"), (Strs{"+-1.5", "+-inf"}));

    // Forcing a column to text keeps leading zeros.
    const Table forced = read_csv_text("ids,v\n007,1\n010,2\n", {.dtype = {{"ids", DType::string}}});
    EXPECT_EQ(forced.strings("ids"), (Strs{"007", "010"}));
    EXPECT_THROW(read_csv_text("n\n1\n\"\"\n", {.dtype = {{"n", DType::int64}}}), ValueError);
    EXPECT_THROW(read_csv_text("n\nabc\n", {.dtype = {{"n", DType::float64}}}), ValueError);
}

TEST(TableCsv, NumbersReadExactly) {
    // Every decimal text must give the double that strtod gives.
    std::string text = "x\n";
    std::vector<std::string> cells;
    std::uint64_t state = 12345;
    auto next = [&] { return state = state * 6364136223846793005ULL + 1442695040888963407ULL; };
    for (int i = 0; i < 5000; ++i) {
        const std::uint64_t digits = next() >> (11 + next() % 40);
        const std::string d = std::to_string(digits);
        const std::size_t point = d.size() - std::min<std::size_t>(next() % 30, d.size());
        const std::string exponent = next() % 3 == 0 ? fmt::format("e{}", static_cast<int>(next() % 50) - 25) : "";
        const std::string cell = fmt::format("{}{}.{}{}", next() % 2 ? "-" : "", d.substr(0, point), d.substr(point), exponent);
        cells.push_back(cell);
        text.append(cell).append("\n");
    }
    for (const char* c : {"0.1", "-0.0", ".5", "5.", "1e-05", "1e+16", "9007199254740993", "123456789012345678901234",
                          "2.2250738585072014e-308", "1e400", "-1e-400", "inf", "-inf"}) {
        cells.push_back(c);
        text.append(c).append("\n");
    }
    const Table t = read_csv_text(text);
    ASSERT_EQ(t["x"].dtype(), DType::float64);
    for (std::size_t i = 0; i < cells.size(); ++i) {
        const double want = std::strtod(cells[i].c_str(), nullptr);
        const double got = t.floats("x")[i];
        EXPECT_TRUE(got == want && std::signbit(got) == std::signbit(want)) << cells[i];
    }
}

// Columns read as numbers: a cell without a finite number (a flag, a
// detection limit, a unit beside the number, a decimal comma, a NUL byte,
// an infinity) is a missing cell and is counted, with the line and text of
// the first; the column keeps its inferred numeric type, and a text read
// the same way the reading of a file gives.
TEST(TableCsv, NumberColumnsTakeCellsWithoutANumberAsMissing) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<double> v;
        DType dtype;
        std::size_t count;  // cells left out; 0: none
        std::size_t line;
        std::string first;
    };
    const std::vector<Case> cases = {
        {"detection limit", "s,v\nA,1.5\nB,<0.5\nC,2\n", {1.5, NaN, 2}, DType::float64, 1, 3, "<0.5"},
        {"unit beside the number", "s,v\nA,21.5 ppb\nB,3\n", {NaN, 3}, DType::float64, 1, 2, "21.5 ppb"},
        {"quoted decimal commas", "s,v\nA,1\nB,\"21,5\"\nC,\"7,0\"\n", {1, NaN, NaN}, DType::float64, 2, 3, "21,5"},
        {"NUL byte", std::string("s,v\nA,2\nB,2") + '\0' + "1\n", {2, NaN}, DType::float64, 1, 3,
         std::string("2") + '\0' + "1"},
        {"infinities", "s,v\nA,inf\nB,1e400\nC,-Infinity\nD,4.5\n", {NaN, NaN, NaN, 4.5}, DType::float64, 3, 2, "inf"},
        {"first of the column", "s,v\nA,x\nB,1\n", {NaN, 1}, DType::float64, 1, 2, "x"},
        {"no booleans", "s,v\nA,True\nB,False\n", {NaN, NaN}, DType::float64, 2, 2, "True"},
        {"missing markers say nothing", "s,v\nA,NA\nB,\nC,5.5\n", {NaN, NaN, 5.5}, DType::float64, 0, 0, ""},
        {"whole numbers stay whole", "s,v\nA,1\nB,2\n", {1, 2}, DType::int64, 0, 0, ""},
        {"a record over two lines", "s,v\n\"A\nB\",1\nC,n/d\n", {1, NaN}, DType::float64, 1, 4, "n/d"},
    };
    const auto dir = scratch_dir("numbers");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<CellsLeftOut> from_text, from_file;
        const Table t = read_csv_text(c.text, {.numbers = {"v", "absent"}, .left_out = &from_text});
        ASSERT_EQ(t["v"].dtype(), c.dtype);
        const std::vector<double> v = t["v"].to_doubles();
        ASSERT_EQ(v.size(), c.v.size());
        for (std::size_t i = 0; i < v.size(); ++i) {
            EXPECT_TRUE(std::isnan(c.v[i]) ? std::isnan(v[i]) : v[i] == c.v[i]) << i << ": " << v[i];
        }
        if (c.count == 0) {
            EXPECT_TRUE(from_text.empty());
        } else {
            ASSERT_EQ(from_text.size(), 1u);
            EXPECT_EQ(from_text[0].column, "v");
            EXPECT_EQ(from_text[0].count, c.count);
            EXPECT_EQ(from_text[0].first_line, c.line);
            EXPECT_EQ(from_text[0].first_text, c.first);
        }
        // Only the columns named: the others are inferred as ever.
        EXPECT_EQ(t["s"].dtype(), DType::string);

        std::ofstream(dir / "f.csv", std::ios::binary) << c.text;
        const Table f = read_csv(dir / "f.csv", {.numbers = {"v"}, .left_out = &from_file});
        EXPECT_TRUE(f == t);
        ASSERT_EQ(from_file.size(), from_text.size());
        if (!from_file.empty()) {
            EXPECT_EQ(from_file[0].count, from_text[0].count);
            EXPECT_EQ(from_file[0].first_line, from_text[0].first_line);
            EXPECT_EQ(from_file[0].first_text, from_text[0].first_text);
        }
    }
    // Each column of its own, in the header's order.
    std::vector<CellsLeftOut> two;
    read_csv_text("a,b,c\n<1,x,1\n2,3,y\n", {.numbers = {"c", "a"}, .left_out = &two});
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0].column, "a");
    EXPECT_EQ(two[1].column, "c");
    EXPECT_EQ(two[1].first_line, 3u);
}

// Columns read as the texts the file writes (station ids): never typed,
// whatever else the arguments say of them, and only an empty cell missing;
// the cells are those of the text and of the file alike, and a required
// column counts only its empty cells.
TEST(TableCsv, TextsAsWrittenKeepEveryCellButTheEmptyOne) {
    using Ids = std::vector<std::optional<std::string>>;
    const std::string text = "id,v\n007,1\n7,2\nNA,3\n,4\n 12,5\n1E3,6\nnull,7\n12.0,8\n\"\",9\nN/A,10\n";
    const Ids expected = {"007", "7", "NA", std::nullopt, " 12", "1E3", "null", "12.0", std::nullopt, "N/A"};
    const auto dir = scratch_dir("texts_as_written");
    std::ofstream(dir / "f.csv", std::ios::binary) << text;
    std::vector<CellsLeftOut> left_out;
    const read_csv_args args{.dtype = {{"id", DType::int64}},
                             .numbers = {"id"},
                             .texts = {"id", "absent"},
                             .required = {"id"},
                             .left_out = &left_out};
    for (const Table& t : {read_csv_text(text, args), read_csv(dir / "f.csv", args)}) {
        ASSERT_EQ(t["id"].dtype(), DType::string);
        EXPECT_EQ(t["id"].strings().to_vector(), expected);
        EXPECT_EQ(t["v"].dtype(), DType::int64);
        ASSERT_EQ(left_out.size(), 1u);
        EXPECT_EQ(left_out[0].count, 2u);
        EXPECT_EQ(left_out[0].first_line, 5u);
    }
    // Without it the same column is typed and its markers are missing.
    EXPECT_EQ(read_csv_text("id\n007\n7\nNA\n")["id"].dtype(), DType::float64);
}

// A text that must end with a whole row: its last record cut short (fewer
// fields than the header, or no line end after it) is an error naming the
// line; a short row before the last, or blank lines after it, are not.
TEST(TableCsv, WholeLastRow) {
    struct Case {
        const char* name;
        std::string text;
        std::string error;  // empty: read
    };
    const std::vector<Case> cases = {
        {"whole", "a,b\n1,2\n3,4\n", ""},
        {"blank lines after the last row", "a,b\n1,2\n\n \t\n", ""},
        {"CR line ends", "a,b\r1,2\r", ""},
        {"a short row before the last", "a,b,c\n1,2\n4,5,6\n", ""},
        {"header only", "a,b\n", ""},
        {"cut inside the last value", "a,b\n1,2\n3,1", "the file ends inside line 3 without a line end: its last row may be cut"},
        {"cut, blanks after", "a,b\n1,2\n3,1  ", "the file ends inside line 3 without a line end: its last row may be cut"},
        {"cut inside the header", "a,b", "the file ends inside its header without a line end: its last row may be cut"},
        {"last row short", "a,b,c\n1,2,3\n4,5\n", "line 3 holds 2 of the header's 3 fields: the file ends inside its last row"},
        {"quoted field left open", "a,b\n1,\"2\n", "unexpected end of data: the quoted field opened on line 2 is not closed"},
    };
    const auto dir = scratch_dir("whole_last_row");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(dir / "f.csv", std::ios::binary) << c.text;
        for (const bool file : {false, true}) {
            std::string error;
            try {
                if (file) {
                    read_csv(dir / "f.csv", {.whole_last_row = true});
                } else {
                    read_csv_text(c.text, {.whole_last_row = true});
                }
            } catch (const ValueError& e) {
                error = e.what();
            }
            EXPECT_EQ(error, c.error) << (file ? "file" : "text");
        }
        // Without the check, a cut row reads as it stands.
        if (c.error.find("quoted") == std::string::npos) {
            EXPECT_NO_THROW(read_csv(dir / "f.csv"));
        }
    }
}

TEST(TableCsv, LayoutAndErrors) {
    // Separator sniffing, comment lines, header clean-up, short rows, blank lines, BOM.
    const Table t = read_csv_text("\xEF\xBB\xBF# c1\na;a;;b\n\n1;2;3\n4\n  \n",
                                  {.sep = std::nullopt, .comments = csv::Comments::whole_lines});
    EXPECT_THAT(t.columns(), ElementsAre("a", "a.1", "Unnamed: 2", "b"));
    EXPECT_EQ(t.num_rows(), 2u);
    EXPECT_THAT(texts(t["b"]), ElementsAre("<missing>", "<missing>"));
    EXPECT_EQ(t["a.1"].dtype(), DType::float64);
    EXPECT_EQ(read_csv_text("x\ty\n1\t2\n", {.sep = std::nullopt}).columns(), (std::vector<std::string>{"x", "y"}));
    // "#" to the end of a line.
    const Table c = read_csv_text("k,v # note\n# full line\na,1 # trailing\n", {.comments = csv::Comments::to_line_end});
    EXPECT_THAT(c.columns(), ElementsAre("k", "v "));
    EXPECT_THAT(c.ints("v "), ElementsAre(1));  // blanks around numbers are allowed

    EXPECT_THAT([] { read_csv_text(""); }, ThrowsMessage<ValueError>("No columns to parse from file"));
    EXPECT_THAT([] { read_csv_text("a,b\n1,2,3\n"); },
                ThrowsMessage<ValueError>("Expected 2 fields in line 2, saw 3"));
    EXPECT_THAT([] { read_csv_text("# c1\n# c2\na,b\n1,2\n1,2,3\n", {.comments = csv::Comments::whole_lines}); },
                ThrowsMessage<ValueError>("Expected 2 fields in line 5, saw 3"));
    EXPECT_THROW(read_csv("/nonexistent/zem/x.csv"), FileNotFoundError);
    // The names alone, as read_csv gives them.
    const auto dir = scratch_dir("columns");
    write_file_atomically(dir / "h.csv", "\xEF\xBB\xBF" "a;a;;\"b\nc\"\n1;2;3;4\n");
    EXPECT_THAT(read_csv_columns(dir / "h.csv", {.sep = std::nullopt}), ElementsAre("a", "a.1", "Unnamed: 2", "b\nc"));
    EXPECT_EQ(read_csv_columns(dir / "h.csv", {.sep = std::nullopt}), read_csv(dir / "h.csv", {.sep = std::nullopt}).columns());
    write_file_atomically(dir / "bad.csv", "a,\xff\n1,2\n");
    EXPECT_THROW(read_csv_columns(dir / "bad.csv"), ValueError);
    // A header-only file gives an empty table with its columns.
    const Table h = read_csv_text("a,b\n");
    EXPECT_TRUE(h.empty());
    EXPECT_EQ(h.num_columns(), 2u);
}

// A bound on the header's columns is told before the header is split into
// names, counting the fields as the reader splits them (quoted separators,
// line ends and doubled quotes inside one field; blank and comment lines
// before the header passed over), by every reader of a header.
TEST(TableCsv, AHeaderOfMoreColumnsThanItsBoundIsRefused) {
    const auto dir = scratch_dir("header_bound");
    struct Case {
        std::string text;
        read_csv_args args;
        std::vector<std::string> columns;  // none: refused
    };
    const std::vector<Case> cases = {
        {"a,b,c\n1,2,3\n", {}, {"a", "b", "c"}},
        {"a,b,c,d\n1,2,3,4\n", {}, {}},
        {"a,b,c,\n1,2,3,4\n", {}, {}},  // an empty last name is a column
        {"\"a,b,c,d\",e\n1,2\n", {}, {"a,b,c,d", "e"}},
        {"\"a\nb,c\",\"x\"\"y,z\",e\n1,2,3\n", {}, {"a\nb,c", "x\"y,z", "e"}},
        {"\n  \r\na,b\n1,2\n", {}, {"a", "b"}},
        {"x\"y,a,b,c\n1,2,3,4\n", {}, {}},      // a quote inside a field is text
        {"\"a\"b,c,d,e\n1,2,3,4\n", {}, {}},   // and so is the text after a closing quote
        {"a;b;c;d\n1;2;3;4\n", {.sep = ';'}, {}},
        {"# a,b,c,d,e\na,b\n1,2\n", {.comments = csv::Comments::whole_lines}, {"a", "b"}},
        {"# a,b,c,d,e\na,b # c,d,e\n1,2\n", {.comments = csv::Comments::to_line_end}, {"a", "b "}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.text);
        const auto path = dir / fmt::format("{}.csv", i);
        write_file_atomically(path, c.text);
        read_csv_args args = c.args;
        args.max_columns = 3;
        if (c.columns.empty()) {
            const auto refused = ThrowsMessage<ValueError>(HasSubstr("the header holds more than 3 columns"));
            EXPECT_THAT([&] { read_csv_columns(path, args); }, refused);
            EXPECT_THAT([&] { read_csv(path, args); }, refused);
            EXPECT_THAT([&] { read_csv_text(c.text, args); }, refused);
        } else {
            EXPECT_EQ(read_csv_columns(path, args), c.columns);
            EXPECT_EQ(read_csv(path, args).columns(), c.columns);
            EXPECT_EQ(read_csv_text(c.text, args).columns(), c.columns);
        }
    }
    // A line of a million separators without a line end, its beginning
    // quoted in the refusal.
    std::string line;
    for (int i = 0; i < 1000000; ++i) line += "ab,";
    write_file_atomically(dir / "line.csv", line);
    std::string begins;
    for (int i = 0; i < 20; ++i) begins += "ab,";
    EXPECT_THAT([&] { read_csv_columns(dir / "line.csv", {.max_columns = 10000}); },
                ThrowsMessage<ValueError>("the header holds more than 10,000 columns, more than a table of this kind "
                                          "holds (it begins '" + begins + "...'): the file is not read"));
}

TEST(TableCsv, DateParsing) {
    const Table t = read_csv_text("time,v\n2018-01-01 01:00:00,1\nbad,2\n,3\n2018-01-02,4\n", {.parse_dates = {"time"}});
    EXPECT_EQ(t.times("time"), (Times{ts("2018-01-01 01:00:00"), std::nullopt, std::nullopt, ts("2018-01-02")}));
    const Table f = read_csv_text("d\n31/01/2018\n", {.parse_dates = {"d"}, .date_format = "%d/%m/%Y"});
    EXPECT_EQ(f.times("d")[0], ts("2018-01-31"));
    EXPECT_THROW(read_csv_text("a\n1\n", {.parse_dates = {"time"}}), ValueError);
    // A prepared format: simple texts directly, others the general way;
    // missing markers and unreadable texts give NaT.
    const Table m = read_csv_text("DATEON,v\n01/19/2024 13:05:09,1\n1/9/2024 3:05:09,2\nNA,3\n02/30/2024 00:00:00,4\n",
                                  {.parse_dates = {"DATEON"}, .date_format = "%m/%d/%Y %H:%M:%S"});
    EXPECT_EQ(m.times("DATEON"),
              (Times{ts("2024-01-19 13:05:09"), ts("2024-01-09 03:05:09"), std::nullopt, std::nullopt}));

    const Column raw(Strs{"2020-02-29 10:00:00", "nope", std::nullopt});
    EXPECT_EQ(to_datetime(raw).times(), (Times{ts("2020-02-29 10:00:00"), std::nullopt, std::nullopt}));
    EXPECT_THROW(to_datetime(raw, std::nullopt, false), ValueError);
}

TEST(TableCsv, LargeFileReadFrontToBack) {
    // A file is read front to back through a reused buffer; a column that turns
    // to text on its last line has its earlier cells read again from the file.
    const auto dir = scratch_dir("large");
    std::string text = "id,x,t\r\n";
    const std::size_t rows = 120000;  // about 3 MB
    for (std::size_t i = 0; i < rows; ++i) text += fmt::format("S{:06d},{},\"2020-01-01 00:00:{:02d}\"\r\n", i, i, i % 60);
    text += "last,x7,\r\n";
    write_file_atomically(dir / "big.csv", text);
    const Table t = read_csv(dir / "big.csv", {.parse_dates = {"t"}});
    ASSERT_EQ(t.num_rows(), rows + 1);
    EXPECT_EQ(t["x"].dtype(), DType::string);
    EXPECT_EQ(t.strings("x")[0], "0");
    EXPECT_EQ(t.strings("x")[rows - 1], std::to_string(rows - 1));
    EXPECT_EQ(t.strings("x")[rows], "x7");
    EXPECT_EQ(t.strings("id")[77777], "S077777");
    EXPECT_EQ(t.times("t")[61], ts("2020-01-01 00:00:01"));
    EXPECT_EQ(t.times("t")[rows], std::nullopt);
    EXPECT_TRUE(t == read_csv_text(text, {.parse_dates = {"t"}}));
}

// A file is read front to back through a buffer of 256 KiB; what read_csv
// makes of it is what read_csv_text makes of its text, errors included, also
// where a block of the file ends inside a character, a record or the lines a
// separator is sniffed from.
TEST(TableCsv, FileReadAsItsText) {
    const auto dir = scratch_dir("file_as_text");
    constexpr std::size_t kBlock = std::size_t{1} << 18;
    std::string rows = "name,v\n";
    for (int i = 0; rows.size() < 3 * kBlock; ++i) rows += fmt::format("\xF0\x9D\x84\x9E\xC3\xA9{},{}\n", i, i);
    // A 4-byte sequence cut short by the letter that ends the first block.
    std::string cut = "name,v\n" + std::string(kBlock - 13, 'x') + ",1\n\xF0\x9F" "A";
    cut += ",2\n" + std::string(kBlock, 'y') + "\n";
    std::string comments;
    while (comments.size() < kBlock + 1000) comments += "# a comment, not the header, of the file\n";
    const std::string long_cell = "a,b\n\"" + std::string(kBlock + 5000, 'L') + "\"\"\n\",1\r\n2,3";
    struct Case {
        const char* name;
        std::string text;
        read_csv_args args = {};
    };
    const std::vector<Case> cases = {
        {"characters across block ends", rows},
        {"bad byte after the first block", rows + "\xFF,1\n"},
        {"sequence cut short at a block end", cut},
        {"byte-order mark, sniffed separator", "\xEF\xBB\xBF" "a;b\n1;2\n", {.sep = std::nullopt}},
        {"byte-order mark only", "\xEF\xBB\xBF"},
        {"blanks only", " \r\n\t\n \n"},
        {"empty", ""},
        {"separator sniffed past long comments", comments + "a;b;c\n1;2;3\n",
         {.sep = std::nullopt, .comments = csv::Comments::to_line_end}},
        {"no separator to sniff", comments + "a\n1\n", {.sep = std::nullopt, .comments = csv::Comments::to_line_end}},
        {"whole comment lines", comments + "a,b\n# x\n1,2\n", {.comments = csv::Comments::whole_lines}},
        {"cell longer than a block", long_cell},
        {"too many fields far in", rows + "a,1,2\n"},
        {"last row cut far in", rows + "a,1", {.whole_last_row = true}},
        {"last row short far in", rows + "a\n", {.whole_last_row = true}},
        {"blanks after the last row far in", rows + std::string(kBlock, ' '), {.whole_last_row = true}},
        {"cells without a number far in", rows + "a,<1\n", {.numbers = {"v"}}},
        {"unknown date column", rows, {.parse_dates = {"t"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir / "f.csv";
        std::ofstream(path, std::ios::binary) << c.text;
        std::optional<Table> from_text, from_file;
        std::string text_error = "none", file_error = "none";
        try {
            from_text = read_csv_text(c.text, c.args);
        } catch (const ValueError& e) {
            text_error = e.what();
        }
        try {
            from_file = read_csv(path, c.args);
        } catch (const ValueError& e) {
            file_error = e.what();
        }
        EXPECT_EQ(file_error, text_error);
        EXPECT_EQ(from_file.has_value(), from_text.has_value());
        if (from_file && from_text) {
            EXPECT_TRUE(*from_file == *from_text);
            EXPECT_EQ(read_csv_columns(path, c.args), from_file->columns());  // the header alone
        }
    }
}

// A run's matched files open with a units line ("# zem-units: {...}") before
// the header; read_csv_past_preamble and read_csv_columns_past_preamble pass
// over the lines before the header that begin with "#", whatever their
// length, line ends or contents, and read the rest as read_csv reads it:
// every case gives the table of its `body` (the file without the preamble)
// or its error, line numbers counted from the file's first line.
TEST(TableCsv, APreambleBeforeTheHeaderIsPassedOver) {
    const auto dir = scratch_dir("preamble");
    const std::string units = "# zem-units: {\"O3\": \"ug/m3\"}\n";
    const std::string rows = "station_id,time,O3\nAA001,2024-01-01 12:00:00,39.9\nBB002,2024-01-01 12:00:00,79.8\n";
    std::string long_line = "# zem-units: {\"O3\": \"";
    while (long_line.size() < (std::size_t{3} << 20)) long_line += "ug/m3 ";
    long_line += "\"}\n";
    std::string many;
    for (int i = 0; i < 20000; ++i) many += fmt::format("# line {} of the preamble, \"quoted, with separators\n", i);
    // Station ids whose column turns to text far in (AA001 after 9000 whole
    // numbers): its first cells are read again, past the preamble.
    std::string late = "station_id,O3\n";
    for (int i = 0; i < 9000; ++i) late += fmt::format("{},{}.5\n", i, i);
    late += "AA001,1.5\n";
    struct Case {
        const char* name;
        std::string preamble, body;
        std::string error = {};  // empty: the table of `body`
        read_csv_args args = {.sep = ','};
    };
    const std::vector<Case> cases = {
        {"units line", units, rows},
        {"no preamble", "", rows},
        {"empty file", "", "", "No columns to parse from file"},
        {"preamble only", units, "", "No columns to parse from file"},
        {"preamble only, no line end", "# zem-units: {\"O3\": \"ug/m3\"}", "", "No columns to parse from file"},
        {"preamble and blanks only", units + "# x\n", "\n \t\n", "No columns to parse from file"},
        {"CRLF line ends", "# zem-units: {\"O3\": \"ug/m3\"}\r\n# more\r\n",
         "station_id,O3\r\nAA001,39.9\r\nBB002,79.8\r\n"},
        {"CR line ends", "# zem-units: {\"O3\": \"ug/m3\"}\r", "station_id,O3\rAA001,39.9\r"},
        {"byte-order mark before it", "\xEF\xBB\xBF" + units, rows},
        {"an unclosed quote in it", "# \"O3: \"ug\n", rows},
        {"a line longer than the reader's blocks", long_line, rows},
        {"twenty thousand lines", many, rows},
        {"a units line in the middle is a row", units, "station_id,O3\nAA001,39.9\n# zem-units: {\"O3\": \"ppb\"}\nBB002,79.8\n"},
        {"a units line in the middle, by whole comment lines", units,
         "station_id,O3\nAA001,39.9\n# zem-units: {\"O3\": \"ppb\"}\nBB002,79.8\n", "",
         {.sep = ',', .comments = csv::Comments::whole_lines}},
        {"a row of too many fields after it", units + "# x\n", "station_id,O3\nAA001,39.9\nBB002,79.8,1\n",
         "Expected 2 fields in line 5, saw 3"},
        {"a quoted field left open after it", units, "station_id,O3\nAA001,\"39.9\n",
         "unexpected end of data: the quoted field opened on line 3 is not closed"},
        {"a row cut short after it", units, "station_id,O3\nAA001,39.9\nBB002,7", 
         "the file ends inside line 4 without a line end: its last row may be cut",
         {.sep = ',', .whole_last_row = true}},
        {"a column turned to text far in", units, late},
        {"separator sniffed past it", units, "station_id;O3\nAA001;39.9\n", "", {.sep = std::nullopt}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir / "matched.csv";
        std::ofstream(path, std::ios::binary) << c.preamble << c.body;
        std::string error;
        std::optional<Table> read;
        try {
            read = read_csv_past_preamble(path, c.args);
        } catch (const ValueError& e) {
            error = e.what();
        }
        EXPECT_EQ(error, c.error);
        if (c.error.empty() && read) {
            const Table expected = read_csv_text(c.body, c.args);
            EXPECT_TRUE(*read == expected) << read->to_string();
            EXPECT_EQ(read_csv_columns_past_preamble(path, c.args), expected.columns());
        } else if (c.error == "No columns to parse from file") {
            EXPECT_THAT([&] { read_csv_columns_past_preamble(path, c.args); },
                        ThrowsMessage<ValueError>("No columns to parse from file"));
        }
        // A file without its preamble reads as before.
        std::ofstream(path, std::ios::binary) << c.body;
        if (c.error.empty()) {
            EXPECT_TRUE(read_csv_past_preamble(path, c.args) == read_csv(path, c.args));
        }
    }
}

TEST(TableCsv, WriterDetails) {
    const Table t{{"x", std::vector<double>{1e-5, 1e16, 350.0, std::numeric_limits<double>::infinity()}}};
    EXPECT_EQ(t.to_csv(), "x\n1e-05\n1e+16\n350.0\ninf\n");
    // A one-column row with a missing cell is written as "" so that it is not read as a blank line.
    const Table one{{"s", Strs{"a", std::nullopt, "b"}}};
    EXPECT_EQ(one.to_csv(), "s\na\n\"\"\nb\n");
    EXPECT_EQ(read_csv_text(one.to_csv()), one);
    // So are cells and a header made only of blanks, which the reader would skip as well.
    const Table blanks{{" ", Strs{"a", " ", "\t \t", "b"}}};
    EXPECT_EQ(blanks.to_csv(), "\" \"\na\n\" \"\n\"\t \t\"\nb\n");
    EXPECT_EQ(read_csv_text(blanks.to_csv()), blanks);
    EXPECT_EQ((Table{{"a", std::vector<std::int64_t>{1}}, {"b", Strs{"x"}}}).to_csv({.sep = ';', .line_end = "\r\n"}),
              "a;b\r\n1;x\r\n");
    EXPECT_THROW(t.to_csv(std::filesystem::path("/nonexistent/zem/dir/x.csv")), FileNotFoundError);
}

TEST(TableBuild, FromRowsAndColumnTypes) {
    const Table t = Table::from_rows(std::vector<Value>{
        {{"Experiment", "a"}, {"Count", 2}, {"R", 0.5}, {"SID", "S1"}},
        {{"Experiment", "b"}, {"Count", 1}, {"SID", 17}, {"flag", true}},
    });
    EXPECT_THAT(t.columns(), ElementsAre("Experiment", "Count", "R", "SID", "flag"));
    EXPECT_EQ(t["Count"].dtype(), DType::int64);
    EXPECT_EQ(t["R"].dtype(), DType::float64);  // missing in the second row
    EXPECT_TRUE(std::isnan(t.floats("R")[1]));
    EXPECT_EQ(t["SID"].dtype(), DType::value);  // text and number mixed
    EXPECT_EQ(t["flag"].dtype(), DType::value);  // boolean with a missing cell
    EXPECT_EQ(t["flag"].value(0), Value());

    const Table rows = Table::from_rows(std::vector<Table::Row>{{{"time", ts("2018-01-01")}, {"v", 1.0}},
                                                                {{"time", std::monostate{}}, {"v", std::int64_t{2}}}});
    EXPECT_EQ(rows["time"].dtype(), DType::timestamp);
    EXPECT_THAT(rows.floats("v"), ElementsAre(1.0, 2.0));

    EXPECT_THROW((Table{{"a", std::vector<double>{1, 2}}, {"b", std::vector<double>{1}}}), ValueError);
    EXPECT_THROW((Table{{"a", std::vector<double>{1}}, {"a", std::vector<double>{1}}}), ValueError);
    EXPECT_THAT([&] { (void)t["nope"]; }, ThrowsMessage<KeyError>("'nope'"));
    EXPECT_THROW((void)t.floats("Count"), TypeError);
}

TEST(TableBuild, CellOfADynamicValueWithEitherNanRule) {
    for (const NanCell rule : {NanCell::number, NanCell::missing}) {
        EXPECT_TRUE(std::holds_alternative<std::monostate>(cell_of(Value(), rule)));
        EXPECT_EQ(std::get<bool>(cell_of(Value(true), rule)), true);
        EXPECT_EQ(std::get<std::int64_t>(cell_of(Value(17), rule)), 17);
        EXPECT_EQ(std::get<double>(cell_of(Value(2.5), rule)), 2.5);
        EXPECT_EQ(std::get<std::string>(cell_of(Value("S1"), rule)), "S1");
        EXPECT_EQ(std::get<Value>(cell_of(Value::array({1, 2}), rule)), Value::array({1, 2}));
    }
    const Value nan(std::numeric_limits<double>::quiet_NaN());
    const Cell kept = cell_of(nan, NanCell::number);
    ASSERT_TRUE(std::holds_alternative<double>(kept));
    EXPECT_TRUE(std::isnan(std::get<double>(kept)));
    EXPECT_TRUE(std::holds_alternative<std::monostate>(cell_of(nan, NanCell::missing)));
}

TEST(TableOps, ColumnsAndRows) {
    Table t{{"a", std::vector<double>{3, NaN, 1}}, {"b", Strs{"x", "y", std::nullopt}},
            {"c", std::vector<double>{NaN, NaN, NaN}}};
    EXPECT_THAT(t.select({"b", "a"}).columns(), ElementsAre("b", "a"));
    EXPECT_THAT(t.rename({{"a", "A"}, {"zz", "q"}}).columns(), ElementsAre("A", "b", "c"));
    EXPECT_THROW(t.rename({{"a", "b"}}), ValueError);
    EXPECT_THAT(t.drop({"b"}).columns(), ElementsAre("a", "c"));
    EXPECT_THROW(t.drop({"nope"}), KeyError);
    EXPECT_THAT(t.drop_all_missing_columns().columns(), ElementsAre("a", "b"));
    EXPECT_EQ(t.dropna({"a"}).num_rows(), 2u);
    EXPECT_EQ(t.dropna({"a", "b"}).num_rows(), 1u);
    EXPECT_EQ(t.dropna().num_rows(), 0u);
    EXPECT_THAT(t.filter({true, false, true}).floats("a"), ElementsAre(3, 1));
    t.insert(1, "n", std::vector<std::int64_t>{7, 8, 9});
    t.set("a", std::vector<double>{0, 0, 0});
    EXPECT_THAT(t.columns(), ElementsAre("a", "n", "b", "c"));
    EXPECT_THROW(t.set("z", std::vector<double>{1}), ValueError);

    // Row label: follows the rows, comes back as the first column.
    Table l{{"v", std::vector<double>{2, 1}}, {"time", Times{ts("2018-01-02"), ts("2018-01-01")}}};
    l.set_index("time");
    const Table sorted = l.sort_by({"v"});
    ASSERT_NE(sorted.index(), nullptr);
    EXPECT_EQ(sorted.index()->times()[0], ts("2018-01-01"));
    Table back = sorted;
    back.reset_index();
    EXPECT_THAT(back.columns(), ElementsAre("time", "v"));
}

TEST(TableOps, SortIsStableWithMissingLast) {
    const Table t{{"k", Strs{"b", std::nullopt, "a", "b", "a"}},
                  {"t", Times{ts("2018-01-02"), ts("2018-01-01"), std::nullopt, ts("2018-01-01"), ts("2018-01-03")}},
                  {"row", std::vector<std::int64_t>{0, 1, 2, 3, 4}}};
    EXPECT_THAT(t.sort_by({"t"}).ints("row"), ElementsAre(1, 3, 0, 4, 2));
    EXPECT_THAT(t.sort_by({"k", "t"}).ints("row"), ElementsAre(4, 2, 3, 0, 1));
    EXPECT_THAT(t.sort_by({"t"}, {false}).ints("row"), ElementsAre(4, 0, 1, 3, 2));
    EXPECT_THAT(t.sort_by({"k"}).ints("row"), ElementsAre(2, 4, 0, 3, 1));
}

TEST(TableOps, ConcatUnionOfColumns) {
    const Table a{{"x", std::vector<std::int64_t>{1}}, {"s", Strs{"p"}}};
    const Table b{{"y", std::vector<double>{2.5}}, {"x", std::vector<double>{0.5}}};
    const Table c = Table::concat({a, b, Table{}});
    EXPECT_THAT(c.columns(), ElementsAre("x", "s", "y"));
    EXPECT_THAT(c.floats("x"), ElementsAre(1.0, 0.5));
    EXPECT_EQ(c.strings("s"), (Strs{"p", std::nullopt}));
    EXPECT_TRUE(std::isnan(c.floats("y")[0]));
    // Mixed types fall back to dynamic values.
    const Table d = Table::concat({a, Table{{"s", std::vector<std::int64_t>{5}}}});
    EXPECT_EQ(d["s"].dtype(), DType::value);
    EXPECT_EQ(d["s"].value(1), Value(5));
}

TEST(TableOps, UniqueAndDuplicates) {
    const Table t{{"id", Strs{"B", "A", std::nullopt, "B", std::nullopt}}, {"v", std::vector<double>{1, 2, 3, 4, 5}}};
    EXPECT_THAT(texts(t.unique("id")), ElementsAre("B", "A", "<missing>"));
    EXPECT_THAT(t.drop_duplicates({"id"}).floats("v"), ElementsAre(1, 2, 3));
    const GroupRows g = t.groups({"id"}, false);
    EXPECT_THAT(g.keys.strings("id"), ElementsAre("B", "A"));
    EXPECT_THAT(g.rows, ElementsAre(ElementsAre(0, 3), ElementsAre(1)));
}

TEST(TableJoin, OuterOnSiteAndTime) {
    const Table obs{{"site_id", Strs{"S2", "S1", "S1"}},
                    {"time", Times{ts("2018-01-01"), ts("2018-01-02"), ts("2018-01-01")}},
                    {"lat", std::vector<double>{10, 20, 20}},
                    {"O3", std::vector<double>{1, 2, 3}}};
    const Table mod{{"site_id", Strs{"S1", "S3"}},
                    {"time", Times{ts("2018-01-01"), ts("2018-01-05")}},
                    {"O3", std::vector<double>{30, 50}}};
    const Table j = obs.merge(mod, {"site_id", "time"}, Join::outer);
    EXPECT_THAT(j.columns(), ElementsAre("site_id", "time", "lat", "O3_x", "O3_y"));
    EXPECT_THAT(texts(j["site_id"]), ElementsAre("S1", "S1", "S2", "S3"));
    EXPECT_THAT(texts(j["time"]),
                ElementsAre("2018-01-01 00:00:00", "2018-01-02 00:00:00", "2018-01-01 00:00:00", "2018-01-05 00:00:00"));
    EXPECT_THAT(texts(j["O3_x"]), ElementsAre("3.0", "2.0", "1.0", "<missing>"));
    EXPECT_THAT(texts(j["O3_y"]), ElementsAre("30.0", "<missing>", "<missing>", "50.0"));
    EXPECT_THAT(texts(j["lat"]), ElementsAre("20.0", "20.0", "10.0", "<missing>"));

    // Whole-number keys stay whole numbers.
    const Table ka{{"k", std::vector<std::int64_t>{3, 1}}}, kb{{"k", std::vector<std::int64_t>{2, 3}}};
    EXPECT_THAT(ka.merge(kb, {"k"}, Join::outer).ints("k"), ElementsAre(1, 2, 3));

    // Custom suffixes, and missing keys never match (their rows come last).
    const Table a{{"k", Strs{"x", std::nullopt}}, {"lat", std::vector<double>{1, 2}}};
    const Table b{{"k", Strs{std::nullopt, "x"}}, {"lat", std::vector<double>{3, 4}}};
    const Table o = a.merge(b, {"k"}, Join::outer, {"", "_dup1"});
    EXPECT_THAT(o.columns(), ElementsAre("k", "lat", "lat_dup1"));
    EXPECT_THAT(texts(o["lat"]), ElementsAre("1.0", "2.0", "<missing>"));
    EXPECT_THAT(texts(o["lat_dup1"]), ElementsAre("4.0", "<missing>", "3.0"));
    // Folding the duplicate column as the collocation does.
    EXPECT_THAT(texts(o["lat"].fill_missing(o["lat_dup1"])), ElementsAre("1.0", "2.0", "3.0"));
}

TEST(TableJoin, InnerAndLeftKeepLeftOrder) {
    const Table obs{{"station_id", Strs{"B", "A", "A"}},
                    {"time", std::vector<std::int64_t>{1, 1, 2}},
                    {"o3", std::vector<double>{1, 2, 3}},
                    {"lat", std::vector<double>{5, 6, 6}}};
    const Table mod{{"station_id", Strs{"A", "A", "C", "A"}},
                    {"time", std::vector<double>{2, 1, 1, 1}},  // numbers of either kind match
                    {"o3", std::vector<double>{20, 10, 99, 11}},
                    {"lat", std::vector<double>{6, 6, 7, 6}}};
    const Table inner = obs.merge(mod, {"station_id", "time"}, Join::inner, {"_obs", "_mod"});
    EXPECT_THAT(inner.columns(), ElementsAre("station_id", "time", "o3_obs", "lat_obs", "o3_mod", "lat_mod"));
    EXPECT_THAT(inner.floats("o3_obs"), ElementsAre(2, 2, 3));
    EXPECT_THAT(inner.floats("o3_mod"), ElementsAre(10, 11, 20));  // matches in the right table's order

    const Table left = obs.merge(mod, {"station_id", "time"}, Join::left, {"_orig", "_meta"});
    EXPECT_THAT(texts(left["o3_meta"]), ElementsAre("<missing>", "10.0", "11.0", "20.0"));
    EXPECT_EQ(left["time"].dtype(), DType::int64);

    EXPECT_THROW(obs.merge(mod.rename({{"station_id", "sid"}}), {"station_id"}), KeyError);
    const Table textual{{"time", Strs{"1"}}};
    EXPECT_THROW(obs.merge(textual, {"time"}), ValueError);
}

TEST(TableJoin, InnerAndLeftAgreeWithPairwiseMatching) {
    // Tables with repeated, missing and unmatched keys of every key type:
    // every row pair whose keys are all present and equal, left rows in
    // order, right rows in order within a left row.
    std::uint64_t state = 12345;
    auto next = [&](std::uint64_t n) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return (state >> 33) % n;
    };
    auto make = [&](std::size_t rows, bool ints) {
        Strs site;
        std::vector<double> f;
        std::vector<std::int64_t> i;
        Times t;
        std::vector<Value> v;
        for (std::size_t r = 0; r < rows; ++r) {
            const auto k = next(9);
            site.push_back(k == 0 ? Strs::value_type{} : Strs::value_type{"S" + std::to_string(next(4))});
            f.push_back(k == 1 ? NaN : (next(2) ? 0.0 : -0.0) + static_cast<double>(next(3)));
            i.push_back(static_cast<std::int64_t>(next(3)));
            t.push_back(k == 2 ? Times::value_type{} : Times::value_type{ts("2018-01-01") + std::chrono::hours(next(3))});
            v.push_back(k == 3 ? Value(nullptr) : next(2) ? Value(static_cast<int>(next(2))) : Value("a"));
        }
        Table out{{"site", site}, {"t", t}, {"v", v}, {"row", std::vector<std::int64_t>(rows)}};
        for (std::size_t r = 0; r < rows; ++r) out["row"].ints()[r] = static_cast<std::int64_t>(r);
        if (ints) out.set("n", Column(i));
        else out.set("n", Column(f));
        return out;
    };
    const Table left = make(300, false), right = make(200, true);
    for (const std::vector<std::string>& on : std::vector<std::vector<std::string>>{
             {"site"}, {"n"}, {"site", "t"}, {"site", "n", "t"}, {"v"}, {"v", "n"}}) {
        std::vector<std::int64_t> want_l, want_r, want_left_l;
        for (std::size_t a = 0; a < left.num_rows(); ++a) {
            bool any = false;
            for (std::size_t b = 0; b < right.num_rows(); ++b) {
                bool same = true;
                for (const auto& k : on) {
                    const Column &x = left[k], &y = right[k];
                    same = same && !x.is_missing(a) && !y.is_missing(b) &&
                           (k == "n" ? x.to_doubles()[a] == y.to_doubles()[b] : x.value(a) == y.value(b));
                }
                if (same) want_l.push_back(static_cast<std::int64_t>(a)), want_r.push_back(static_cast<std::int64_t>(b));
                any = any || same;
                if (same) want_left_l.push_back(static_cast<std::int64_t>(a));
            }
            if (!any) want_left_l.push_back(static_cast<std::int64_t>(a));
        }
        const std::string keys = fmt::format("{}", fmt::join(on, ","));
        const Table inner = left.merge(right, on, Join::inner);
        EXPECT_EQ(inner.ints("row_x"), want_l) << keys;
        EXPECT_EQ(inner.ints("row_y"), want_r) << keys;
        EXPECT_EQ(left.merge(right, on, Join::left).ints("row_x"), want_left_l) << keys;
        ASSERT_FALSE(want_l.empty()) << keys;
    }

    // Joins written straight to CSV give the text of the joined table
    // (whole numbers with missing cells as floats, as the table holds them).
    const auto path = scratch_dir("merge_to_csv") / "j.csv";
    for (const Join how : {Join::inner, Join::left, Join::outer}) {
        for (const std::vector<std::string>& on : std::vector<std::vector<std::string>>{{"site", "t"}, {"v"}}) {
            left.merge_to_csv(right, on, how, {"_obs", "_mod"}, path, {.sep = ';'});
            EXPECT_EQ(zem_test::read_file(path), left.merge(right, on, how, {"_obs", "_mod"}).to_csv({.sep = ';'}))
                << static_cast<int>(how) << " " << on.front();
        }
    }
    const Table lone{{"k", Strs{"a", "b"}}}, other{{"k", Strs{"a"}}, {"n", std::vector<std::int64_t>{7}}};
    lone.merge_to_csv(other, {"k"}, Join::left, {"_x", "_y"}, path);
    EXPECT_EQ(zem_test::read_file(path), "k,n\na,7.0\nb,\n");
    other.select({"k"}).merge_to_csv(lone, {"k"}, Join::inner, {"_x", "_y"}, path);
    EXPECT_EQ(zem_test::read_file(path), "k\na\n");
}

TEST(TableJoin, LargeJoinsAgreeWithRowsByKey) {
    // Joins of enough rows to be worked in parts side by side: texts of
    // stations and hours (few combinations), the same with repeated right
    // keys, an integer key, and JSON values. Some keys are missing and some
    // texts are only on the left. Expected pairs from a map of the right
    // rows by their keys' texts.
    std::uint64_t state = 777;
    auto next = [&](std::uint64_t n) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return (state >> 33) % n;
    };
    auto make = [&](std::size_t rows, std::size_t sites, bool right) {
        Strs site, hour;
        std::vector<std::int64_t> n, row;
        std::vector<Value> v;
        for (std::size_t r = 0; r < rows; ++r) {
            const bool by_site = !right;  // left station by station, right hour by hour
            const std::size_t s = by_site ? (r / 400) % sites : r % sites, h = by_site ? r % 400 : (r / sites) % 400;
            site.push_back(next(97) == 0 ? Strs::value_type{} : Strs::value_type{"ST" + std::to_string(10000 + s)});
            hour.push_back(next(89) == 0 ? Strs::value_type{}
                                         : Strs::value_type{fmt::format("2018-01-{:02} {:02}:00:00", 1 + h / 24, h % 24)});
            n.push_back(static_cast<std::int64_t>(next(5000)));
            v.push_back(next(50) == 0 ? Value(nullptr)
                        : next(3)     ? Value(static_cast<int>(next(200'000)))
                                      : Value("a" + std::to_string(next(100'000))));
            row.push_back(static_cast<std::int64_t>(r));
        }
        return Table{{"site", site}, {"hour", hour}, {"n", n}, {"v", v}, {"row", row}};
    };
    // Right: 400 sites x 350 hours once each (the left has sites and hours
    // it lacks), and a right table whose hours come round again (repeated keys).
    const Table left = make(200'000, 700, false), once = make(140'000, 400, true), twice = make(150'000, 300, true);
    auto text_of = [](const Column& c, std::size_t i) { return c.dtype() == DType::value ? c.values()[i].dump() : c.text(i); };
    auto keys_of = [&](const Table& t, const std::vector<std::string>& on, std::size_t i) {
        std::optional<std::string> key = std::string();
        for (const auto& k : on) {
            if (t[k].is_missing(i)) return std::optional<std::string>();
            *key += text_of(t[k], i) + '\x1f';
        }
        return key;
    };
    struct Case {
        const Table* right;
        std::vector<std::string> on;
    };
    for (const Case& c : std::vector<Case>{{&once, {"site", "hour"}}, {&twice, {"site", "hour"}}, {&once, {"site", "n"}},
                                           {&twice, {"v"}}}) {
        const Table& right = *c.right;
        std::unordered_map<std::string, std::vector<std::int64_t>> rows_by_key;
        for (std::size_t r = 0; r < right.num_rows(); ++r) {
            if (const auto key = keys_of(right, c.on, r)) rows_by_key[*key].push_back(static_cast<std::int64_t>(r));
        }
        std::vector<std::int64_t> want_l, want_r, want_left_l, want_left_r;
        for (std::size_t l = 0; l < left.num_rows(); ++l) {
            const auto key = keys_of(left, c.on, l);
            const auto found = key ? rows_by_key.find(*key) : rows_by_key.end();
            if (found == rows_by_key.end()) {
                want_left_l.push_back(static_cast<std::int64_t>(l)), want_left_r.push_back(-1);
                continue;
            }
            for (const std::int64_t r : found->second) {
                want_l.push_back(static_cast<std::int64_t>(l)), want_r.push_back(r);
                want_left_l.push_back(static_cast<std::int64_t>(l)), want_left_r.push_back(r);
            }
        }
        const std::string keys = fmt::format("{} rows, {}", right.num_rows(), fmt::join(c.on, ","));
        ASSERT_GT(want_l.size(), 1000u) << keys;
        ASSERT_LT(want_l.size(), left.num_rows() * 2) << keys;
        const Table inner = left.merge(right, c.on, Join::inner);
        EXPECT_TRUE(inner.ints("row_x") == want_l) << keys;
        EXPECT_TRUE(inner.ints("row_y") == want_r) << keys;
        const Table kept = left.merge(right, c.on, Join::left);
        EXPECT_TRUE(kept.ints("row_x") == want_left_l) << keys;
        const std::vector<double> got_r = kept["row_y"].to_doubles();
        std::size_t wrong = 0;
        for (std::size_t i = 0; i < got_r.size() && i < want_left_r.size(); ++i) {
            wrong += want_left_r[i] < 0 ? !std::isnan(got_r[i]) : got_r[i] != static_cast<double>(want_left_r[i]);
        }
        EXPECT_EQ(got_r.size(), want_left_r.size()) << keys;
        EXPECT_EQ(wrong, 0u) << keys;
    }
}

TEST(TableCsv, NumbersOfManyRowsWrittenExactly) {
    // Columns that repeat a few values (among them 0.0 and -0.0, which
    // differ in text) and columns whose values never repeat, over enough
    // rows for the writer to settle how it treats each column.
    const std::vector<double> few{0.0, -0.0, 1e16, 1e-5, -12.5, 35.0311, 0.1 + 0.2};
    std::vector<double> repeating, distinct;
    std::vector<std::int64_t> ints;
    std::string want = "a,b,c\n";
    for (std::size_t r = 0; r < 30000; ++r) {
        repeating.push_back(few[(r * 7 + r / 5) % few.size()]);
        distinct.push_back(std::sin(static_cast<double>(r)) * 1000.0);
        ints.push_back(static_cast<std::int64_t>(r % 3));
        want += py_str(repeating.back()) + "," + py_str(distinct.back()) + "," + std::to_string(ints.back()) + "\n";
    }
    const Table t{{"a", repeating}, {"b", distinct}, {"c", ints}};
    EXPECT_EQ(t.to_csv(), want);
}

TEST(TableJoin, JoinToCsvWithScatteredRightRows) {
    // Observations station by station against model rows hour by hour: the
    // right side's rows come in no order, some left rows have no match, and
    // the right cells hold every kind (missing numbers, texts to quote,
    // times, JSON values). The file equals the joined table's text, for many
    // matched rows and for a few rows of a large right table; and for a
    // large join, formatted in blocks side by side.
    for (const auto& [sites, hours] : {std::pair<std::size_t, std::size_t>{40, 50}, {500, 1000}}) {
        const bool large = sites > 40;
        Strs lsite, rsite, rname;
        std::vector<std::int64_t> lhour, rhour, relev;
        std::vector<double> lo3, ro3;
        Times rtime;
        std::vector<Value> rflag;
        for (std::size_t s = 0; s < sites; ++s) {
            for (std::size_t h = 0; h < hours; ++h) {
                lsite.emplace_back(fmt::format("S{}", s));
                lhour.push_back(static_cast<std::int64_t>(h));
                lo3.push_back(static_cast<double>(s * h) / 10.0);
            }
        }
        for (std::size_t h = 0; h < hours; ++h) {
            for (std::size_t s = 0; s < sites; ++s) {
                if ((s + h) % 7 == 0) continue;  // no model row
                rsite.emplace_back(fmt::format("S{}", s));
                rhour.push_back(static_cast<std::int64_t>(h));
                ro3.push_back(h % 5 == 0 ? NaN : 1.0 / static_cast<double>(s + h + 1));
                rname.push_back(s % 3 == 0 ? Strs::value_type{} : Strs::value_type{fmt::format("site; \"{}\"", s)});
                relev.push_back(static_cast<std::int64_t>(s * 10));
                rtime.emplace_back(ts("2018-01-01") + std::chrono::minutes(h * 61));
                rflag.push_back(s % 2 ? Value(true) : Value(static_cast<double>(h)));
            }
        }
        const Table obs{{"site", lsite}, {"hour", lhour}, {"o3", lo3}};
        const Table mod{{"site", rsite}, {"hour", rhour},   {"o3", ro3},     {"name", rname},
                        {"elev", relev}, {"time", rtime}, {"flag", rflag}};
        const auto path = scratch_dir("merge_to_csv_scattered") / "j.csv";
        for (const Table* left : {&obs, static_cast<const Table*>(nullptr)}) {
            if (large && !left) continue;
            const Table few = obs.take(std::vector<std::size_t>{3, 1, 2000 - 1, 777});
            const Table& l = left ? *left : few;
            for (const Join how : {Join::inner, Join::left}) {
                for (const char sep : {',', ';'}) {
                    if (large && sep != ',') continue;
                    l.merge_to_csv(mod, {"site", "hour"}, how, {"_obs", "_mod"}, path, {.sep = sep});
                    const std::string text = zem_test::read_file(path);
                    const std::string want = l.merge(mod, {"site", "hour"}, how, {"_obs", "_mod"}).to_csv({.sep = sep});
                    EXPECT_TRUE(text == want) << l.num_rows() << " rows, join " << static_cast<int>(how) << ", sep " << sep
                                              << ": " << text.size() << " bytes written, " << want.size() << " expected";
                }
            }
        }
    }
}

TEST(TableGroup, NanAwareAggregates) {
    const Table t{{"site", Strs{"b", "a", "b", "a", std::nullopt}},
                  {"v", std::vector<double>{1, 2, 3, NaN, 9}},
                  {"n", std::vector<std::int64_t>{5, 6, 7, 8, 9}},
                  {"name", Strs{"x", "y", "z", "w", "q"}}};
    const Table mean = t.group_by({"site"}, Agg::mean);
    EXPECT_THAT(mean.columns(), ElementsAre("site", "v", "n"));
    EXPECT_EQ(mean.strings("site"), (Strs{"a", "b"}));
    EXPECT_THAT(mean.floats("v"), ElementsAre(2.0, 2.0));
    EXPECT_THAT(mean.floats("n"), ElementsAre(7.0, 6.0));
    EXPECT_THAT(t.group_by({"site"}, Agg::count).ints("v"), ElementsAre(1, 2));
    EXPECT_THAT(t.group_by({"site"}, Agg::count).ints("name"), ElementsAre(2, 2));
    EXPECT_THAT(t.group_by({"site"}, Agg::max).ints("n"), ElementsAre(8, 7));
    EXPECT_THAT(t.group_by({"site"}, Agg::min, {"v"}).floats("v"), ElementsAre(2.0, 1.0));
    // min and max keep a boolean column boolean.
    Table flags = t;
    flags.set("ok", std::vector<bool>{true, false, false, false, true});
    EXPECT_THAT(flags.group_by({"site"}, Agg::min, {"ok"}).bools("ok"), ElementsAre(false, false));
    EXPECT_THAT(flags.group_by({"site"}, Agg::max, {"ok"}).bools("ok"), ElementsAre(false, true));
    EXPECT_THAT(t.group_by({"site"}, Agg::std_pop, {"v"}).floats("v"), ElementsAre(0.0, 1.0));
    const auto sample = t.group_by({"site"}, Agg::std_sample, {"v"}).floats("v");
    EXPECT_TRUE(std::isnan(sample[0]));  // one value
    EXPECT_DOUBLE_EQ(sample[1], std::sqrt(2.0));
    EXPECT_THROW(t.group_by({"site"}, Agg::mean, {"name"}), TypeError);
}

TEST(TableResample, PeriodLabels) {
    // Hourly values 0, 1, 2, ... from Monday 2018-01-01 00:00 to 2018-02-10 23:00.
    Times times;
    std::vector<double> v;
    for (int h = 0; h < 41 * 24; ++h) {
        times.push_back(ts("2018-01-01") + std::chrono::hours(h));
        v.push_back(h);
    }
    const Table hourly{{"time", times}, {"site_name", Strs(times.size(), "x")}, {"O3", v}};

    const Table weekly = hourly.resample("time", Period::weekly);
    EXPECT_THAT(weekly.columns(), ElementsAre("time", "O3"));
    EXPECT_THAT(texts(weekly["time"]), ElementsAre("2018-01-07 00:00:00", "2018-01-14 00:00:00", "2018-01-21 00:00:00",
                                                   "2018-01-28 00:00:00", "2018-02-04 00:00:00",
                                                   "2018-02-11 00:00:00"));
    EXPECT_DOUBLE_EQ(weekly.floats("O3")[0], 83.5);  // Sunday 23:00 is in the week ending that Sunday
    EXPECT_DOUBLE_EQ(weekly.floats("O3")[5], (840 + 983) / 2.0);

    const Table monthly = hourly.resample("time", Period::monthly);
    EXPECT_THAT(texts(monthly["time"]), ElementsAre("2018-01-31 00:00:00", "2018-02-28 00:00:00"));
    EXPECT_THAT(monthly.floats("O3"), ElementsAre(371.5, 863.5));

    const Table annual = hourly.resample("time", Period::annual);
    EXPECT_THAT(texts(annual["time"]), ElementsAre("2018-12-31 00:00:00"));

    // Daily: every day between the first and the last gets a row; NaN values are skipped.
    const Table sparse{{"time", Times{ts("2018-01-03 05:00"), ts("2018-01-01 10:00"), std::nullopt, ts("2018-01-01")}},
                       {"v", std::vector<double>{4, 1, 100, NaN}},
                       {"n", std::vector<std::int64_t>{1, 2, 3, 4}}};
    const Table daily = sparse.resample("time", Period::daily);
    EXPECT_THAT(texts(daily["time"]), ElementsAre("2018-01-01 00:00:00", "2018-01-02 00:00:00", "2018-01-03 00:00:00"));
    EXPECT_THAT(texts(daily["v"]), ElementsAre("1.0", "<missing>", "4.0"));
    EXPECT_THAT(texts(daily["n"]), ElementsAre("3.0", "<missing>", "1.0"));

    // Dates before 1970 and weeks across the turn of the year.
    const Table old{{"time", Times{ts("1969-12-31 23:00"), ts("1970-01-05")}}, {"v", std::vector<double>{1, 2}}};
    EXPECT_THAT(texts(old.resample("time", Period::weekly)["time"]),
                ElementsAre("1970-01-04 00:00:00", "1970-01-11 00:00:00"));

    EXPECT_EQ(period_from_name("weekly"), Period::weekly);
    EXPECT_EQ(period_from_name("Weekly"), std::nullopt);
    EXPECT_THROW(hourly.resample("site_name", Period::daily), TypeError);
    const Table none{{"time", Times{}}, {"v", std::vector<double>{}}};
    EXPECT_EQ(none.resample("time", Period::daily).num_rows(), 0u);
}

TEST(TableText, Rendering) {
    const Table t{{"site", Strs{"A", std::nullopt}}, {"value", std::vector<double>{1.5, NaN}}};
    EXPECT_EQ(t.to_string(), "   site  value\n0     A    1.5\n1  None    NaN");
    const Table empty{{"a", std::vector<double>{}}};
    EXPECT_EQ(empty.to_string(), "Empty table\nColumns: [a]\nIndex: []");
    const Table units{{"unit", Strs{"\xC2\xB5g/m\xC2\xB3"}}};
    EXPECT_EQ(units.to_string(), "    unit\n0  \xC2\xB5g/m\xC2\xB3");  // padded by screen columns
    const Table big{{"n", std::vector<std::int64_t>(100, 1)}};
    const std::string s = big.to_string();
    EXPECT_THAT(s, HasSubstr("\n..."));
    EXPECT_THAT(s, HasSubstr("[100 rows x 1 columns]"));
}

}  // namespace
}  // namespace zem

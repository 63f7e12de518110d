#include "zem/data/csv.hpp"

#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_helpers.hpp"
#include "zem/base/errors.hpp"

namespace zem::csv {
namespace {

using Rows = std::vector<std::vector<std::string>>;

Rows fields_of(const std::vector<Record>& records) {
    Rows out;
    for (const auto& r : records) out.push_back(r.fields);
    return out;
}

struct ReadCase {
    const char* name;
    std::string text;
    Dialect dialect;
    Rows expected;
};

TEST(CsvRead, Dialects) {
    const Dialect comma{};
    const Dialect semicolon{.delimiter = ';'};
    const Dialect whole{.comments = Comments::whole_lines};
    const Dialect eol{.comments = Comments::to_line_end};
    const std::vector<ReadCase> cases = {
        {"quoted delimiter", "a,\"b,c\",d\n", comma, {{"a", "b,c", "d"}}},
        {"doubled quote", "\"say \"\"hi\"\"\",x\n", comma, {{"say \"hi\"", "x"}}},
        {"multi-line field", "a,\"line1\nline2\"\nb,c\n", comma, {{"a", "line1\nline2"}, {"b", "c"}}},
        {"CRLF", "a,b\r\nc,d\r\n", comma, {{"a", "b"}, {"c", "d"}}},
        {"lone CR", "a,b\rc,d", comma, {{"a", "b"}, {"c", "d"}}},
        {"CRLF inside quotes kept", "\"x\r\ny\",z\r\n", comma, {{"x\r\ny", "z"}}},
        {"no final line end", "a,b", comma, {{"a", "b"}}},
        {"empty lines skipped", "a\n\n\nb\n", comma, {{"a"}, {"b"}}},
        {"blank line is a record", "a\n  \nb\n", comma, {{"a"}, {"  "}, {"b"}}},
        {"short row keeps its length", "a,b,c\n1,2\n", comma, {{"a", "b", "c"}, {"1", "2"}}},
        {"trailing delimiter gives an empty field", "a,\n", comma, {{"a", ""}}},
        {"quote counts only at field start", "a b\"c,\"d\"\n", comma, {{"a b\"c", "d"}}},
        {"text after closing quote", "\"ab\"cd,e\n", comma, {{"abcd", "e"}}},
        {"blank before quote keeps it", "a, \"b\"\n", comma, {{"a", " \"b\""}}},
        {"quoted empty field", "\"\"\n", comma, {{""}}},
        {"other delimiter", "a;b,c;d\n", semicolon, {{"a", "b,c", "d"}}},
        {"whole comment lines", "# head\nx,y\n  # indented\n1,2\n", whole, {{"x", "y"}, {"1", "2"}}},
        {"whole: later # is data", "x,y#z\n", whole, {{"x", "y#z"}}},
        {"whole: drops lines inside quotes", "\"a\n# c\nb\",d\n", whole, {{"a\nb", "d"}}},
        {"to line end", "# c\nk,v # tail\n\"#in\",w#x\n", eol, {{"k", "v "}, {"#in", "w"}}},
        {"to line end: comment-only lines", "a\n   # only\nb\n", eol, {{"a"}, {"b"}}},
        {"BOM kept", "\xEF\xBB\xBFh,i\n", comma, {{"\xEF\xBB\xBFh", "i"}}},
        {"empty text", "", comma, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fields_of(read_records(c.text, c.dialect)), c.expected) << c.name;
    }
}

TEST(CsvRead, AbsentFieldsAndLineNumbers) {
    const auto recs = read_records("h1,h2,h3\n\"a\nb\",x\n\nlast,1,2\n");
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_EQ(recs[1].get(1), std::optional<std::string_view>("x"));
    EXPECT_EQ(recs[1].get(2), std::nullopt);  // absent, not empty
    EXPECT_EQ(recs[0].line, 1u);
    EXPECT_EQ(recs[1].line, 2u);
    EXPECT_EQ(recs[2].line, 5u);
}

TEST(CsvRead, StreamingReaderMatchesBulkRead) {
    const std::string text = "a,b\r\n\"c\nd\",e\n\nf\n";
    Reader reader(text);
    std::vector<Record> streamed;
    Record r;
    while (reader.next(r)) streamed.push_back(r);
    const auto bulk = read_records(text);
    ASSERT_EQ(streamed.size(), bulk.size());
    for (std::size_t i = 0; i < bulk.size(); ++i) {
        EXPECT_EQ(streamed[i].fields, bulk[i].fields);
        EXPECT_EQ(streamed[i].line, bulk[i].line);
    }
}

// Line numbers count every line of the text, dropped comment lines included.
TEST(CsvRead, LineNumbersCountDroppedCommentLines) {
    const std::string text = "# c\nh\n# c2\n\"a\n# in\nb\"\nz\n";
    const Dialect whole{.comments = Comments::whole_lines};
    Reader reader(text, whole);
    std::vector<std::size_t> streamed;
    Record r;
    while (reader.next(r)) streamed.push_back(r.line);
    std::vector<std::size_t> bulk;
    for (const auto& rec : read_records(text, whole)) bulk.push_back(rec.line);
    EXPECT_THAT(streamed, testing::ElementsAre(2, 4, 7));
    EXPECT_EQ(bulk, streamed);

    // An unterminated quote names its own line, also when read record by record.
    for (const Dialect& d : {Dialect{}, whole}) {
        Reader open("# c\na\nb\n\"open\nx\n", d);
        EXPECT_THAT([&] { while (open.next(r)) {} },
                    testing::ThrowsMessage<ValueError>(testing::HasSubstr("opened on line 4 ")));
        EXPECT_THAT([&] { read_records("# c\na\nb\n\"open\nx\n", d); },
                    testing::ThrowsMessage<ValueError>(testing::HasSubstr("opened on line 4 ")));
    }
}

TEST(CsvRead, Failures) {
    EXPECT_THAT([] { read_records("a,\"open\nb,c\n"); },
                testing::ThrowsMessage<ValueError>(testing::HasSubstr("line 1 is not closed")));
    EXPECT_THROW(read_records("ok,\xC3(\n"), ValueError);   // broken two-byte sequence
    EXPECT_THROW(read_records("\xED\xA0\x80\n"), ValueError);  // surrogate
    EXPECT_NO_THROW(read_records("caf\xC3\xA9,\xE2\x9C\x93\n"));
    EXPECT_THROW(read_file("/nonexistent/zem/table.csv"), FileNotFoundError);
}

// Records with the lines they start on, or the error that ended them.
struct Taken {
    Rows records;
    std::vector<std::size_t> lines;
    std::string error;
    bool operator==(const Taken&) const = default;
};

template <class Tok>
Taken take_all(Tok& tok) {
    Taken out;
    std::vector<std::string_view> fields;
    try {
        while (tok.next(fields)) {
            out.records.emplace_back(fields.begin(), fields.end());
            out.lines.push_back(tok.record_line());
        }
    } catch (const ValueError& e) {
        out.error = e.what();
    }
    return out;
}

// A file read through blocks gives the records of its whole text, with their
// lines, wherever a block ends: the end of the first block (4 KiB) is moved
// across every byte of a stretch of records that a cut could break.
TEST(CsvRead, BlocksGiveTheRecordsOfTheWholeText) {
    using detail::Tokenizer;
    const auto dir = zem_test::scratch_dir("csv_blocks");
    const std::vector<std::string> tails = {
        "a,\"x\ny\"\"z\",b\r\n"      // a quoted line end and quote, CRLF
        "\r\n\n  \nc,d\rlone,cr\r"    // empty and blank lines, lone CRs
        "\"q\"tail,\"\",e # f\n"       // text after a closing quote, an empty quoted field
        "# only,a comment\n"
        "end,no line end",
        "ok,1\n\"open,\nx,y\n",          // a quoted field never closed
    };
    const Dialect dialects[] = {{}, {.comments = Comments::to_line_end, .skip_blank_lines = true}};
    for (const auto& tail : tails) {
        for (std::size_t cut = 0; cut <= tail.size(); ++cut) {
            const std::string text = "pad," + std::string(4096 - 5 - cut, 'p') + "\n" + tail;
            const auto path = dir / "t.csv";
            std::ofstream(path, std::ios::binary) << text;
            for (const auto& d : dialects) {
                Tokenizer whole(text, d);
                FileBlocks in(path, 4096);
                BlockTokenizer blocks(in, d);
                ASSERT_EQ(take_all(blocks), take_all(whole)) << "cut " << cut << " in " << tail;
            }
        }
    }
    // A record longer than the buffer grows it.
    const std::string text = "a,b\n\"" + std::string(20000, 'L') + "\n\",1\r\nz,2";
    std::ofstream(dir / "long.csv", std::ios::binary) << text;
    Tokenizer whole(text, Dialect{});
    FileBlocks in(dir / "long.csv", 4096);
    BlockTokenizer blocks(in, Dialect{});
    const Taken taken = take_all(blocks);
    EXPECT_EQ(taken, take_all(whole));
    EXPECT_EQ(taken.lines, (std::vector<std::size_t>{1, 2, 4}));
}

// A second reader of a file, of all or part of its bytes, reads the file the
// first one opened, even once another file has replaced it under its name
// (as a writer that renames a finished file over the old one does).
TEST(CsvRead, SecondReaderOfAFileReadsTheFileOpened) {
    const auto dir = zem_test::scratch_dir("csv_blocks_same_file");
    const auto path = dir / "t.csv";
    std::ofstream(path, std::ios::binary) << "a,b\n1,2\n3,4\n";
    const FileBlocks first(path, 4096);
    std::ofstream(dir / "new.csv", std::ios::binary) << "x,y,z\n7,8,9\n";
    std::filesystem::rename(dir / "new.csv", path);

    EXPECT_EQ(FileBlocks(first, 4096).text(), "a,b\n1,2\n3,4\n");
    const FileBlocks part(first, 4096, 4, 8);
    EXPECT_EQ(part.text(), "1,2\n");
    EXPECT_TRUE(part.at_end());
    EXPECT_EQ(part.offset(), 4u);
    EXPECT_EQ(FileBlocks(path, 4096).text(), "x,y,z\n7,8,9\n");
}

TEST(CsvSniff, Delimiters) {
    EXPECT_EQ(sniff_delimiter("a;b;c\n1;2;3\n"), ';');
    EXPECT_EQ(sniff_delimiter("a\tb\n1\t2\n"), '\t');
    EXPECT_EQ(sniff_delimiter("# Site ID, Site Name, Latitude\nS1,Name,1.5\n"), ',');
    // Decimal commas inside a semicolon file: the semicolon is the consistent one.
    EXPECT_EQ(sniff_delimiter("a;b\n1,5;2,25\n3,0;4,0\n"), ';');
    // Quoted delimiters do not count.
    EXPECT_EQ(sniff_delimiter("a;b\n\"x,y,z\";1\n"), ';');
    // Comment lines left out of the sample.
    EXPECT_EQ(sniff_delimiter("# a,b,c,d\nx;y\n1;2\n", Comments::whole_lines), ';');
    EXPECT_THROW(sniff_delimiter("single\ncolumn\n"), ValueError);
}

TEST(CsvWrite, QuotesOnlyWhereNeeded) {
    const std::vector<std::string> fields = {"plain", "a,b", "say \"x\"", "two\nlines", "", "cr\r"};
    EXPECT_EQ(format_record(fields), "plain,\"a,b\",\"say \"\"x\"\"\",\"two\nlines\",,\"cr\r\"\n");
    EXPECT_EQ(format_record(std::vector<std::string>{"a", "b"}, {.line_end = "\r\n"}), "a,b\r\n");
    EXPECT_EQ(format_record(std::vector<std::string>{"a;b", "c,d"}, {.delimiter = ';'}), "\"a;b\";c,d\n");
    EXPECT_EQ(format_record(std::vector<std::string>{""}), "\"\"\n");

    std::ostringstream out;
    Writer w(out, {.line_end = "\r\n"});
    w.write({"Paris, Les Halles", "1"});
    EXPECT_EQ(out.str(), "\"Paris, Les Halles\",1\r\n");
}

TEST(CsvWrite, RoundTrip) {
    const Rows rows = {{"x", "a,b", "q\"q"}, {"", "multi\r\nline", "#"}, {""}};
    std::string text;
    for (const auto& r : rows) text += format_record(r, {.line_end = "\r\n"});
    EXPECT_EQ(fields_of(read_records(text)), rows);
}

}  // namespace
}  // namespace zem::csv

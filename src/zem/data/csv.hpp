#pragma once
// Record-level CSV: the reader and writer under zem::Table, also used
// directly by the loaders of small configuration tables, and the pieces
// large table files are read through (a file through one reused buffer, its
// records, a mapped file, the threads a text may be handled on).
//
// Reading rules:
// - A quote opens a quoted field only as the field's first character; inside
//   it a doubled quote stands for one quote, and delimiters and line ends are
//   data. Text after the closing quote is appended as it stands. A quote in
//   the middle of an unquoted field is an ordinary character.
// - LF, CRLF and a lone CR end a record (inside quotes they are kept).
// - Empty lines are skipped. A line of blanks is a record (one field) unless
//   `skip_blank_lines` is set.
// - Records keep the number of fields they hold: a short row yields fewer
//   fields, so its trailing fields are absent rather than empty.
// - The text must be valid UTF-8; a byte-order mark is kept as data.
// - A quoted field still open at the end of the text is an error.
#include <algorithm>
#include <array>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zem::csv {

enum class Comments {
    none,
    // Lines whose text, without surrounding white space, begins with "#" are
    // dropped before the text is parsed (also inside quoted fields).
    whole_lines,
    // Outside quotes, "#" ends the record's data; a line holding only a
    // comment (blanks before the "#" allowed) is skipped.
    to_line_end,
};

struct Dialect {
    char delimiter = ',';
    char quote = '"';
    Comments comments = Comments::none;
    // Also skip lines made only of blanks and tabs.
    bool skip_blank_lines = false;
};

struct Record {
    std::vector<std::string> fields;
    std::size_t line = 0;  // 1-based line on which the record starts

    std::size_t size() const { return fields.size(); }
    // The field at `i`, or none when the record is shorter (absent field).
    std::optional<std::string_view> get(std::size_t i) const {
        if (i >= fields.size()) return std::nullopt;
        return std::string_view(fields[i]);
    }
};

// Pulls records from a text held in memory.
class Reader {
public:
    explicit Reader(std::string text, Dialect dialect = {});
    static Reader from_file(const std::filesystem::path& path, Dialect dialect = {});

    // The next record, or false at the end of the text. Throws ValueError
    // for an unterminated quoted field.
    bool next(Record& record);

private:
    std::string text_;
    Dialect dialect_;
    std::size_t pos_ = 0;
    std::size_t line_ = 1;
    std::vector<std::size_t> source_lines_;  // lines kept by Comments::whole_lines
};

// All records of a text or a file.
std::vector<Record> read_records(std::string text, const Dialect& dialect = {});
std::vector<Record> read_file(const std::filesystem::path& path, const Dialect& dialect = {});

// The whole file as bytes; FileNotFoundError when it is missing or not a
// regular file, RuntimeError when it cannot be read.
std::string read_text_file(const std::filesystem::path& path);

// The text without the whole comment lines (Comments::whole_lines). With
// `kept_lines`, the 1-based numbers of the lines kept, in order, are stored there.
std::string drop_comment_lines(std::string_view text, std::vector<std::size_t>* kept_lines = nullptr);

// Throws ValueError naming the byte offset of the first invalid sequence;
// `offset` is added to the offsets named (the text's place in a file).
void check_utf8(std::string_view text, std::size_t offset = 0);

// The delimiter of a CSV text, guessed from its first records: among ",",
// tab, ";", "|" and ":" the one found the same number of times (outside
// quotes) on most lines wins; ties go to that order. Whole comment lines are
// left out of the sample when `comments` says so. ValueError when none of
// them occurs.
char sniff_delimiter(std::string_view text, Comments comments = Comments::none, char quote = '"');

struct WriteDialect {
    char delimiter = ',';
    char quote = '"';
    std::string_view line_end = "\n";  // "\n" or "\r\n"
};

// Appends one field, quoted only when it holds the delimiter, the quote, CR
// or LF (quotes inside are doubled).
void append_field(std::string& out, std::string_view field, const WriteDialect& dialect = {});

// One record with its line end. A record made of one empty field is written
// as two quotes, so that it does not read back as a skipped empty line (one
// field of blanks is quoted for the same reason).
std::string format_record(std::span<const std::string> fields, const WriteDialect& dialect = {});
std::string format_record(std::span<const std::string_view> fields, const WriteDialect& dialect = {});

class Writer {
public:
    explicit Writer(std::ostream& out, WriteDialect dialect = {}) : out_(out), dialect_(dialect) {}
    void write(std::span<const std::string> fields);
    void write(std::span<const std::string_view> fields);
    void write(std::initializer_list<std::string_view> fields) {
        write(std::span<const std::string_view>(fields.begin(), fields.size()));
    }

private:
    std::ostream& out_;
    WriteDialect dialect_;
};

namespace detail {

// The tokenizer behind Reader and the table reader: yields each record as
// field views without allocating per field.
class Tokenizer {
public:
    // `first_line` is the number of the text's first line. `source_lines`,
    // when given, holds for each line of the text its number in the text it
    // was taken from (see drop_comment_lines); line numbers are reported in
    // those terms.
    Tokenizer(std::string_view text, const Dialect& dialect, std::size_t first_line = 1,
              const std::vector<std::size_t>* source_lines = nullptr);

    // Fills `fields` with the next record's fields (views stay valid until
    // the next call). False at the end of the text.
    bool next(std::vector<std::string_view>& fields);
    std::size_t record_line() const { return source_line(record_line_); }
    std::size_t position() const { return pos_; }
    // The line at position(), counted as `first_line` counts it.
    std::size_t line() const { return line_; }

private:
    // A field whose quotes had to be removed lives in the scratch buffer.
    struct ScratchField {
        std::size_t index, offset, length;
    };

    std::size_t source_line(std::size_t line) const {
        return source_lines_ && line >= 1 && line <= source_lines_->size() ? (*source_lines_)[line - 1] : line;
    }

    std::string_view text_;
    Dialect dialect_;
    const std::vector<std::size_t>* source_lines_ = nullptr;
    std::array<bool, 256> stop_{};  // characters that end an unquoted field
    std::size_t pos_ = 0;
    std::size_t line_ = 1;
    std::size_t record_line_ = 0;
    std::string scratch_;
    std::vector<ScratchField> scratch_fields_;
};

// sniff_delimiter over the start of a text that may go on: `complete` tells
// whether the lines it looks at all ended before the end of `text` (more
// text would not change the answer). None when no candidate occurs.
std::optional<char> sniff_delimiter_start(std::string_view text, Comments comments, char quote, bool& complete);

}  // namespace detail

// ---- large files -------------------------------------------------------------
// What the readers of large table files (zem::Table's and the typed files
// of the evaluation) read them through.

// A claim on the machine's threads for handling one text of `bytes` bytes in
// pieces, held while it is handled: one piece per 4 MiB, no more than the
// machine's threads (at most 8) shared among the texts handled at the same
// time. A count of 1 means: handle the text in one go.
class PieceBudget {
public:
    explicit PieceBudget(std::size_t bytes);
    ~PieceBudget();
    PieceBudget(const PieceBudget&) = delete;
    PieceBudget& operator=(const PieceBudget&) = delete;
    std::size_t count() const { return count_; }

private:
    std::size_t count_ = 1;
};

// A file read front to back through one buffer: the unread bytes held are
// text(); consume() drops bytes at its front and refill() reads more behind
// them. Reading into a reused buffer costs less than mapping the file (each
// mapped page is a fault, costly in a virtual machine) and holds only one
// block of the file at a time. A record longer than the buffer grows it.
class FileBlocks {
public:
    // FileNotFoundError when the file is missing or not a regular file,
    // RuntimeError when it cannot be opened. With `begin` and `end`, only
    // the bytes [begin, end) of the file are read (as if it held no others).
    explicit FileBlocks(const std::filesystem::path& path, std::size_t block = std::size_t{8} << 20,
                        std::size_t begin = 0, std::size_t end = static_cast<std::size_t>(-1));
    // Another reader of the file `same` reads, as the constructor above:
    // the same open file, even when its path names another file by now (a
    // file replaced while it is read). RuntimeError when that fails.
    FileBlocks(const FileBlocks& same, std::size_t block, std::size_t begin = 0,
               std::size_t end = static_cast<std::size_t>(-1));
    ~FileBlocks();
    FileBlocks(const FileBlocks&) = delete;
    FileBlocks& operator=(const FileBlocks&) = delete;

    std::string_view text() const { return {buffer_.get() + begin_, end_ - begin_}; }
    // True once the whole rest of the file is in text().
    bool at_end() const { return eof_; }
    // The file's size when it was opened (a hint only).
    std::size_t file_size() const { return file_size_; }
    void consume(std::size_t n) {
        begin_ += n;
        offset_ += n;
    }
    // Bytes consumed since the start of the file.
    std::size_t offset() const { return offset_; }
    // Moves the unread bytes to the front and reads behind them; false when
    // nothing more could be read (the end of the file). RuntimeError when
    // reading fails.
    bool refill();

private:
    // Sizes the buffer for the bytes to read and reads the first block.
    void start(std::size_t block);

    std::filesystem::path path_;
    int fd_ = -1;
    std::unique_ptr<char[]> buffer_;
    std::size_t capacity_ = 0, begin_ = 0, end_ = 0, file_size_ = 0, offset_ = 0;
    std::size_t next_ = 0, limit_ = 0;  // the next byte of the file to read, and the first not to
    bool eof_ = false;
};

// The records of a file read through FileBlocks by the tokenizer. A record
// is taken only once it lies wholly in the buffer (or the file ends there),
// so its fields stay valid until the next call; a record longer than the
// buffer grows it. Whole comment lines are not dropped (see
// drop_comment_lines).
class BlockTokenizer {
public:
    // Reads from the unread bytes of `in` on, whose first line is `first_line`.
    BlockTokenizer(FileBlocks& in, const Dialect& dialect, std::size_t first_line = 1);
    // Fills `fields` with the next record's fields (views stay valid until
    // the next call). False at the end of the file.
    bool next(std::vector<std::string_view>& fields);
    std::size_t record_line() const { return tok_.record_line(); }
    // The line after the last record read, counted as `first_line` counts it.
    std::size_t line() const { return tok_.line(); }
    // The bytes at the front of in.text() taken by the records read since
    // the buffer was last refilled.
    std::size_t taken() const { return tok_.position(); }

private:
    FileBlocks& in_;
    Dialect dialect_;
    detail::Tokenizer tok_;  // over in_.text() as it was at the last refill
};

// A file's bytes mapped into memory (read-only), for readers of large files;
// falls back to reading when the file cannot be mapped. Errors as
// read_text_file.
class MappedFile {
public:
    // `whole` maps every page at once, for readers that jump around the
    // text; otherwise pages come in as the text is read.
    explicit MappedFile(const std::filesystem::path& path, bool whole = true);
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    std::string_view text() const { return text_; }

private:
    void* map_ = nullptr;
    std::size_t size_ = 0;
    std::string fallback_;
    std::string_view text_;
};

}  // namespace zem::csv

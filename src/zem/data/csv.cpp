/*
 * Splits delimited text into records and writes records back, with quoting, comments and line
 * numbers kept consistent between the ways of reading. One tokenizer does the splitting: Reader
 * and read_records run it over a string held in memory, after a UTF-8 check, while BlockTokenizer
 * runs it over the moving buffer of FileBlocks and repeats a record that the buffer cuts short.
 * The tokenizer hands out views, valid until its next call, and the record-based readers copy them
 * into strings. Delimiter detection, a mapped file and a thread budget for work in pieces stand
 * beside this path.
 */
#include "zem/data/csv.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "zem/base/errors.hpp"
#include "zem/base/paths.hpp"
#include "zem/base/pool.hpp"

namespace zem::csv {

namespace detail {

namespace {

// Narrower than is_space below: it decides which lines count as blank, and a form feed or other
// control character makes a line data.
bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Python's str.strip() white space, ASCII part (the only part that can stand
// before a "#" at the start of a line without being data).
bool is_space(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F); }

}  // namespace

}  // namespace detail

// Works line by line and keeps line ends as they are. For "#a\nx\n#b\ny\n" the result is "x\ny\n"
// and kept_lines holds 2 and 4, the 1-based source lines, from which the tokenizer can report
// positions in the original text.
std::string drop_comment_lines(std::string_view text, std::vector<std::size_t>* kept_lines) {
    std::string out;
    out.reserve(text.size());
    if (kept_lines) kept_lines->clear();
    std::size_t pos = 0;
    for (std::size_t line = 1; pos < text.size(); ++line) {
        std::size_t end = pos;
        while (end < text.size() && text[end] != '\n' && text[end] != '\r') ++end;
        std::size_t next = end;
        if (next < text.size()) {
            // CR LF is one line end of two characters; a lone CR or LF is one of one. Taking CR LF
            // as two would shift the numbers in kept_lines.
            next += (text[next] == '\r' && next + 1 < text.size() && text[next + 1] == '\n') ? 2 : 1;
        }
        std::size_t first = pos;
        while (first < end && detail::is_space(static_cast<unsigned char>(text[first]))) ++first;
        // Blank lines are kept: whether they are skipped is for the tokenizer's dialect to say.
        if (first >= end || text[first] != '#') {
            out.append(text.substr(pos, next - pos));
            if (kept_lines) kept_lines->push_back(line);
        }
        pos = next;
    }
    return out;
}

namespace detail {

// Keeps a view of the text and the pointer to the line table, so both must outlive the tokenizer.
Tokenizer::Tokenizer(std::string_view text, const Dialect& dialect, std::size_t first_line,
                     const std::vector<std::size_t>* source_lines)
    : text_(text), dialect_(dialect), source_lines_(source_lines), line_(first_line) {
    // A table indexed by byte, so that the scan of a field needs one lookup per character. The
    // cast matters: a plain char may be signed and would give a negative index for bytes from
    // 0x80. The quote is left out, because it has a meaning just at the start of a field.
    stop_[static_cast<unsigned char>(dialect_.delimiter)] = true;
    stop_[static_cast<unsigned char>('\n')] = true;
    stop_[static_cast<unsigned char>('\r')] = true;
    if (dialect_.comments == Comments::to_line_end) stop_[static_cast<unsigned char>('#')] = true;
}

// Fills `fields` with one record and returns false at the end of the text. The views point into
// the text, or into scratch_ for fields that had to be rebuilt; scratch_ is cleared here, so a
// caller must be done with one record before asking for the next.
bool Tokenizer::next(std::vector<std::string_view>& fields) {
    fields.clear();
    scratch_.clear();
    scratch_fields_.clear();
    const char* s = text_.data();
    const std::size_t n = text_.size();
    const char delim = dialect_.delimiter;
    const char quote = dialect_.quote;
    const bool comment_eol = dialect_.comments == Comments::to_line_end;

    // Steps over one line end, if there is one at `p`, and counts it once, CR LF included.
    auto skip_line_end = [&](std::size_t& p) {
        if (p < n && s[p] == '\r') {
            ++p;
            if (p < n && s[p] == '\n') ++p;
            ++line_;
        } else if (p < n && s[p] == '\n') {
            ++p;
            ++line_;
        }
    };
    auto skip_to_line_end = [&](std::size_t& p) {
        while (p < n && s[p] != '\n' && s[p] != '\r') ++p;
    };

    // Skip empty, blank and comment-only lines.
    for (;;) {
        if (pos_ >= n) return false;
        const char c = s[pos_];
        // A line without a single character is skipped whatever skip_blank_lines says; that option
        // concerns lines of spaces and tabs.
        if (c == '\n' || c == '\r') {
            skip_line_end(pos_);
            continue;
        }
        if (dialect_.skip_blank_lines || comment_eol) {
            std::size_t p = pos_;
            while (p < n && is_blank(s[p])) ++p;
            const bool line_done = p >= n || s[p] == '\n' || s[p] == '\r';
            if (line_done && dialect_.skip_blank_lines) {
                // Stops in front of the line end instead of behind it, so that the next round
                // passes it through skip_line_end and line_ is counted in one place.
                pos_ = p;
                if (pos_ >= n) return false;
                continue;
            }
            if (comment_eol && p < n && s[p] == '#') {
                skip_to_line_end(p);
                pos_ = p;
                continue;
            }
        }
        break;
    }
    // Taken after the skipped lines and before the fields, since a quoted field may move line_ on
    // by several lines.
    record_line_ = line_;

    for (;;) {
        // A quote opens a quoted field just as its first character; in a"b it is ordinary text.
        if (pos_ < n && s[pos_] == quote) {
            const std::size_t open_line = line_;
            // Remembered as an offset, not a pointer: scratch_ may move in memory as later fields
            // of the same record are added.
            const std::size_t scratch_start = scratch_.size();
            std::size_t p = pos_ + 1;
            std::size_t seg = p;  // start of the text not yet copied
            bool copied = false;
            std::string_view view;
            for (;;) {
                const void* hit = std::memchr(s + p, quote, n - p);
                const std::size_t q = hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - s) : n;
                // Line ends inside the quotes count towards line_ too. The CR of a CR LF is passed
                // over and its LF counted, so the pair adds one.
                for (std::size_t i = p; i < q; ++i) {
                    if (s[i] == '\n' || (s[i] == '\r' && (i + 1 >= n || s[i + 1] != '\n'))) ++line_;
                }
                // BlockTokenizer relies on this ValueError: it takes it as a sign that the buffer
                // ended inside the quotes and reads on, unless the file has ended as well.
                if (q >= n) {
                    throw ValueError(fmt::format(
                        "unexpected end of data: the quoted field opened on line {} is not closed",
                        source_line(open_line)));
                }
                if (q + 1 < n && s[q + 1] == quote) {  // doubled quote
                    // Copies up to and including the first quote of the pair and goes on behind
                    // the second. For "a""b" in quotes, the first round appends a" and the closing
                    // round appends b, which gives a"b.
                    scratch_.append(s + seg, q + 1 - seg);
                    copied = true;
                    p = seg = q + 2;
                    continue;
                }
                if (copied) {
                    scratch_.append(s + seg, q - seg);
                } else {
                    // Without doubled quotes the field is a plain slice of the text and nothing is
                    // copied.
                    view = text_.substr(seg, q - seg);
                }
                p = q + 1;
                break;
            }
            // Text after the closing quote belongs to the field as it stands.
            std::size_t e = p;
            while (e < n && !stop_[static_cast<unsigned char>(s[e])]) ++e;
            // A quoted ab followed directly by cd makes the field abcd. Its two parts are not
            // adjacent in the text, so they are joined in scratch_.
            if (e > p && !copied) {
                scratch_.append(view);
                copied = true;
            }
            if (copied) {
                scratch_.append(s + p, e - p);
                scratch_fields_.push_back({fields.size(), scratch_start, scratch_.size() - scratch_start});
            }
            // For a copied field this is a placeholder that holds its index; the real view is put
            // in after the last field.
            fields.push_back(view);
            pos_ = e;
        } else {
            std::size_t e = pos_;
            while (e < n && !stop_[static_cast<unsigned char>(s[e])]) ++e;
            fields.emplace_back(s + pos_, e - pos_);
            pos_ = e;
        }
        // After a delimiter another field follows even at the end of the text, so "a," gives two
        // fields, the second empty.
        if (pos_ < n && s[pos_] == delim) {
            ++pos_;
            continue;
        }
        if (pos_ < n && s[pos_] == '#') skip_to_line_end(pos_);  // only reachable with comment_eol
        skip_line_end(pos_);
        break;
    }
    // Set once scratch_ has stopped growing; views made earlier could point to memory it has since
    // given up.
    for (const auto& f : scratch_fields_) fields[f.index] = std::string_view(scratch_).substr(f.offset, f.length);
    return true;
}

}  // namespace detail

// Throws ValueError at the first bad sequence. `offset` is added to the reported positions, for
// text that is a part of something longer; such a part has to end between characters, or its last
// one is reported as truncated.
void check_utf8(std::string_view text, std::size_t offset) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        // ASCII fast path, eight bytes at a time.
        while (i + 8 <= n) {
            std::uint64_t w;
            std::memcpy(&w, s + i, 8);
            // The mask picks the top bit of each of the eight bytes. If one is set, the code below
            // goes on byte by byte, then tries this path again.
            if (w & 0x8080808080808080ULL) break;
            i += 8;
        }
        if (i >= n) break;
        const unsigned char c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len = 0;
        std::uint32_t cp = 0;
        // The ranges leave out lead bytes that cannot be right: C0 and C1 would encode ASCII in
        // two bytes, and F5 upwards lies beyond U+10FFFF. For C3 A9, cp starts as 3 and becomes (3
        // << 6) | 0x29 = 0xE9.
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            cp = c & 0x07;
        } else {
            throw ValueError(fmt::format("invalid UTF-8 byte 0x{:02x} at offset {}", c, offset + i));
        }
        if (i + len > n) throw ValueError(fmt::format("truncated UTF-8 sequence at offset {}", offset + i));
        for (std::size_t k = 1; k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) {
                throw ValueError(
                    fmt::format("invalid UTF-8 byte 0x{:02x} at offset {}", s[i + k], offset + i + k));
            }
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        // E0 80 80 decodes to 0, below 0x800, and is refused as overlong; ED A0 80 decodes to
        // 0xD800, a surrogate, and is refused too.
        const bool overlong = (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
        if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            throw ValueError(fmt::format("invalid UTF-8 sequence at offset {}", offset + i));
        }
        i += len;
    }
}

std::string read_text_file(const std::filesystem::path& path) {
    std::error_code ec;
    if (!regular_input_file(path)) throw FileNotFoundError(fmt::format("No such file: '{}'", path.string()));
    std::ifstream in(path, std::ios::binary);
    if (!in) throw RuntimeError(fmt::format("Cannot open '{}' for reading", path.string()));
    std::string text;
    // Read in large blocks; the size is only a hint (the file may change).
    const auto hint = std::filesystem::file_size(path, ec);
    // One byte more than the size, so that the first read already runs into the end: for 100 bytes
    // it asks for 101, gets 100 and the loop stops. A file that has grown is read on in blocks of
    // at least 1 MiB.
    std::size_t block = ec ? std::size_t{1} << 20 : static_cast<std::size_t>(hint) + 1;
    std::size_t used = 0;
    for (;;) {
        text.resize(used + block);
        in.read(text.data() + used, static_cast<std::streamsize>(block));
        used += static_cast<std::size_t>(in.gcount());
        // A short read sets the stream's fail state at the end of the file as well as on an error;
        // the test of bad() after the loop tells them apart.
        if (!in) break;
        block = std::max<std::size_t>(block, std::size_t{1} << 20);
    }
    if (in.bad()) throw RuntimeError(fmt::format("Cannot read '{}'", path.string()));
    text.resize(used);
    return text;
}

namespace {
// The number of PieceBudget objects alive in the process, among which the machine's threads are
// shared.
std::atomic<unsigned> texts_in_pieces{0};
}  // namespace

PieceBudget::PieceBudget(std::size_t bytes) {
    const unsigned sharing = ++texts_in_pieces;
    const unsigned threads = pool::machine_threads();
    const std::size_t by_size = bytes / (std::size_t{4} << 20);
    // One piece per full 4 MiB, limited to this text's share of the threads and at least 1. With
    // 40 MiB, 16 threads and two budgets alive, by_size is 10, the share 8 and the count 8.
    // `sharing` includes this object, so it is not zero. The count stays as set when other budgets
    // come or go.
    count_ = std::max<std::size_t>(1, std::min<std::size_t>(by_size, std::max(1u, threads / sharing)));
}

// Gives the share back for budgets made later, so the object should live as long as the work in
// pieces does.
PieceBudget::~PieceBudget() { --texts_in_pieces; }

// Reads the bytes from `begin` up to, not including, `end`. The first block is already loaded when
// the constructor returns, so text() can be used at once.
FileBlocks::FileBlocks(const std::filesystem::path& path, std::size_t block, std::size_t begin, std::size_t end)
    : path_(path), offset_(begin), next_(begin), limit_(end) {
    fd_ = open_regular_input_file(path);
    if (fd_ < 0 && errno == ENOENT) throw FileNotFoundError(fmt::format("No such file: '{}'", path.string()));
    if (fd_ < 0) throw RuntimeError(fmt::format("Cannot open '{}' for reading", path.string()));
    start(block);
}

FileBlocks::FileBlocks(const FileBlocks& same, std::size_t block, std::size_t begin, std::size_t end)
    : path_(same.path_), offset_(begin), next_(begin), limit_(end) {
    // Opened anew through the descriptor, the reader has a read-ahead of its
    // own; a duplicate of the descriptor would share that of `same`.
    fd_ = ::open(fmt::format("/proc/self/fd/{}", same.fd_).c_str(), O_RDONLY | O_CLOEXEC);
    // Falls back to a duplicate when the path under /proc cannot be opened. Reading still works
    // independently, since refill uses pread with its own offset and not the shared file position.
    if (fd_ < 0) fd_ = ::fcntl(same.fd_, F_DUPFD_CLOEXEC, 0);
    if (fd_ < 0) throw RuntimeError(fmt::format("Cannot open '{}' for reading", path_.string()));
    start(block);
}

void FileBlocks::start(std::size_t block) {
    try {
        struct stat st {};
        if (::fstat(fd_, &st) == 0 && st.st_size > 0) file_size_ = static_cast<std::size_t>(st.st_size);
        ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);  // advice only
        // A small file (or part) gets a buffer of its own size (plus room to see its end).
        const std::size_t bytes = std::min(file_size_, limit_) - std::min(file_size_, next_);
        // A part of 10000 bytes with a block of 1 MiB gets 10001 bytes; the floor of 4096 also
        // covers an empty file or one whose size is not known.
        capacity_ = std::max<std::size_t>(std::min(block, bytes + 1), 4096);
        buffer_ = std::make_unique_for_overwrite<char[]>(capacity_);
        refill();
    } catch (const std::exception&) {
        ::close(fd_);  // no destructor runs for a constructor that throws
        throw;
    }
}

FileBlocks::~FileBlocks() {
    if (fd_ >= 0) ::close(fd_);
}

// Moves the text not yet consumed to the front and fills the rest of the buffer; returns whether
// bytes were added. Views into the buffer from before the call are no longer valid.
bool FileBlocks::refill() {
    if (eof_) return false;
    if (begin_ > 0) {
        std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    if (end_ == capacity_) {  // one record fills the buffer: make it larger
        auto larger = std::make_unique_for_overwrite<char[]>(capacity_ * 2);
        std::memcpy(larger.get(), buffer_.get(), end_);
        buffer_ = std::move(larger);
        capacity_ *= 2;
    }
    const std::size_t before = end_;
    // pread may deliver less than asked, so it is repeated until the buffer is full or nothing
    // more comes.
    while (end_ < capacity_) {
        // At limit_ `want` is 0, which is treated like the end of the file, so a reader of one
        // part stops at its own end.
        const std::size_t want = std::min(capacity_ - end_, limit_ - next_);
        const ssize_t n = want == 0 ? 0 : ::pread(fd_, buffer_.get() + end_, want, static_cast<off_t>(next_));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw RuntimeError(fmt::format("Cannot read '{}': {}", path_.string(), std::strerror(errno)));
        }
        if (n == 0) {
            eof_ = true;
            break;
        }
        end_ += static_cast<std::size_t>(n);
        next_ += static_cast<std::size_t>(n);
    }
    return end_ > before;
}

BlockTokenizer::BlockTokenizer(FileBlocks& in, const Dialect& dialect, std::size_t first_line)
    : in_(in), dialect_(dialect), tok_(in.text(), dialect, first_line) {}

// Gives the same records as a tokenizer over the whole file would. With "a,12" at the end of the
// buffer and "34" still in the file, the first try is discarded and the record is read again as
// a,1234.
bool BlockTokenizer::next(std::vector<std::string_view>& fields) {
    for (;;) {
        // The state before the record, needed to start it over: the tokenizer has moved on, or
        // thrown, by the time the buffer proves too short.
        const std::size_t start = tok_.position(), line = tok_.line();
        bool got = false;
        try {
            got = tok_.next(fields);
        } catch (const ValueError&) {  // a quoted field open at the end of the buffer
            if (in_.at_end()) throw;
        }
        // A record ending at the end of the buffer may go on (a field, a CR
        // before its LF): it is taken again with more of the file behind it.
        if (in_.at_end() || (got && tok_.position() < in_.text().size())) return got;
        // Lets go of the records already returned but keeps the start of this one. The new
        // tokenizer begins at position 0 of the refilled text, with the line number saved above.
        in_.consume(start);
        in_.refill();
        tok_ = detail::Tokenizer(in_.text(), dialect_, line);
    }
}

MappedFile::MappedFile(const std::filesystem::path& path, bool whole) {
    const int fd = open_regular_input_file(path);
    if (fd < 0 && errno == ENOENT) throw FileNotFoundError(fmt::format("No such file: '{}'", path.string()));
    if (fd < 0) throw RuntimeError(fmt::format("Cannot open '{}' for reading", path.string()));
    struct stat st {};
    // An empty file is not mapped, as mmap refuses a length of 0; it takes the fallback below and
    // gives an empty text.
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
        size_ = static_cast<std::size_t>(st.st_size);
        // MAP_POPULATE maps the whole file at once instead of page by page.
        void* m = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE | (whole ? MAP_POPULATE : 0), fd, 0);
        if (m != MAP_FAILED) {
            map_ = m;
            text_ = std::string_view(static_cast<const char*>(m), size_);
            if (!whole) ::madvise(m, size_, MADV_SEQUENTIAL);  // advice only
        }
    }
    ::close(fd);
    // Closing the descriptor leaves an existing mapping in place. Without one the file is read
    // into memory, and size_ is 0 because there is nothing to unmap.
    if (!map_) {
        size_ = 0;
        fallback_ = read_text_file(path);
        text_ = fallback_;
    }
}

MappedFile::~MappedFile() {
    if (map_) ::munmap(map_, size_);
}

Reader::Reader(std::string text, Dialect dialect) : text_(std::move(text)), dialect_(dialect) {
    // Checked before comment lines are dropped, so that offsets in the error refer to the text as
    // it was given.
    check_utf8(text_);
    if (dialect_.comments == Comments::whole_lines) text_ = drop_comment_lines(text_, &source_lines_);
}

Reader Reader::from_file(const std::filesystem::path& path, Dialect dialect) {
    return Reader(read_text_file(path), dialect);
}

// Builds a tokenizer for the rest of the text at each call; between calls the reader keeps just
// pos_ and line_. With whole-line comments line_ counts the kept lines, and source_lines_ leads
// back to the original ones.
bool Reader::next(Record& record) {
    detail::Tokenizer tok(std::string_view(text_).substr(pos_), dialect_, line_,
                          dialect_.comments == Comments::whole_lines ? &source_lines_ : nullptr);
    std::vector<std::string_view> views;
    if (!tok.next(views)) {
        pos_ = text_.size();
        return false;
    }
    // Copied into strings, because the views may point into the scratch memory of `tok`, which
    // ends with this call.
    record.fields.assign(views.begin(), views.end());
    record.line = tok.record_line();
    // Advance the line count by the lines the tokenizer consumed.
    const std::string_view consumed = std::string_view(text_).substr(pos_, tok.position());
    // Must count line ends exactly as the tokenizer does, or later records report wrong lines.
    // "a\r\nb\r" counts two.
    for (std::size_t i = 0; i < consumed.size(); ++i) {
        const char c = consumed[i];
        if (c == '\n' || (c == '\r' && (i + 1 >= consumed.size() || consumed[i + 1] != '\n'))) ++line_;
    }
    pos_ += tok.position();
    return true;
}

std::vector<Record> read_records(std::string text, const Dialect& dialect) {
    check_utf8(text);
    std::vector<std::size_t> source_lines;
    const bool whole = dialect.comments == Comments::whole_lines;
    if (whole) text = drop_comment_lines(text, &source_lines);
    // `text` and `source_lines` are complete before this point and must not change while `tok`
    // reads them.
    detail::Tokenizer tok(text, dialect, 1, whole ? &source_lines : nullptr);
    std::vector<Record> out;
    std::vector<std::string_view> views;
    while (tok.next(views)) {
        Record r;
        r.fields.assign(views.begin(), views.end());
        r.line = tok.record_line();
        out.push_back(std::move(r));
    }
    return out;
}

std::vector<Record> read_file(const std::filesystem::path& path, const Dialect& dialect) {
    return read_records(read_text_file(path), dialect);
}

namespace detail {

// Guesses from the first 20 lines that hold text and are no comments. `complete` tells the caller
// whether that many were found; if not, more text could change the answer.
std::optional<char> sniff_delimiter_start(std::string_view text, Comments comments, char quote, bool& complete) {
    static constexpr std::array<char, 5> candidates{',', '\t', ';', '|', ':'};
    constexpr std::size_t sample_lines = 20;

    // Count the candidates outside quotes, line by line (a quoted line end
    // continues the line).
    std::vector<std::array<int, candidates.size()>> counts;
    std::array<int, candidates.size()> cur{};
    bool in_quotes = false;
    bool at_field_start = true;
    bool line_has_text = false;
    std::size_t line_start = 0;
    auto finish_line = [&](std::size_t end) {
        std::string_view line = text.substr(line_start, end - line_start);
        std::size_t f = line.find_first_not_of(" \t\f\v");
        const bool comment = f != std::string_view::npos && line[f] == '#' && comments != Comments::none;
        // A line with text but no candidate is still counted, as zeros: it uses up one of the
        // sample lines without adding to a score.
        if (line_has_text && !comment) counts.push_back(cur);
        cur = {};
        line_has_text = false;
    };
    for (std::size_t i = 0; i < text.size() && counts.size() < sample_lines; ++i) {
        const char c = text[i];
        if (in_quotes) {
            if (c == quote) {
                if (i + 1 < text.size() && text[i + 1] == quote) {
                    ++i;
                } else {
                    in_quotes = false;
                }
            }
            continue;
        }
        if (c == '\n' || c == '\r') {
            finish_line(i);
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            line_start = i + 1;
            at_field_start = true;
            continue;
        }
        line_has_text = true;
        // Quotes open at the start of a field, and since the delimiter is not known yet, a field
        // is taken to start after any of the candidates.
        if (c == quote && at_field_start) {
            in_quotes = true;
            at_field_start = false;
            continue;
        }
        at_field_start = false;
        for (std::size_t k = 0; k < candidates.size(); ++k) {
            if (c == candidates[k]) {
                ++cur[k];
                at_field_start = true;
            }
        }
    }
    complete = counts.size() >= sample_lines;
    // The last line may lack a line end, or end inside open quotes; what was counted on it is
    // added here.
    if (!complete && line_start < text.size()) finish_line(text.size());

    int best = -1;
    std::size_t best_score = 0;
    for (std::size_t k = 0; k < candidates.size(); ++k) {
        // The most frequent non-zero per-line count, and on how many lines it occurs.
        std::vector<int> seen;
        for (const auto& c : counts) {
            if (c[k] > 0) seen.push_back(c[k]);
        }
        std::size_t score = 0;
        // The score is the number of lines that share the same count. Commas seen 2, 2, 2 and 1
        // times score 3, and semicolons on two lines score at most 2, so the comma wins.
        for (int v : seen) {
            std::size_t same = 0;
            for (int w : seen) same += (w == v);
            score = std::max(score, same);
        }
        // Strictly greater, so a tie goes to the earlier candidate: lines such as "10:30,5" score
        // the same for comma and colon, and the comma is taken.
        if (score > best_score) {
            best_score = score;
            best = static_cast<int>(k);
        }
    }
    if (best < 0) return std::nullopt;
    return candidates[static_cast<std::size_t>(best)];
}

}  // namespace detail

char sniff_delimiter(std::string_view text, Comments comments, char quote) {
    bool complete = false;
    const std::optional<char> sep = detail::sniff_delimiter_start(text, comments, quote, complete);
    if (!sep) throw ValueError("Could not determine delimiter");
    return *sep;
}

// Quotes a field just when it holds the delimiter, the quote or a line end, and doubles the quotes
// inside: a"b is written as "a""b", which Tokenizer::next turns back into a"b.
void append_field(std::string& out, std::string_view field, const WriteDialect& dialect) {
    bool needs_quotes = false;
    for (char c : field) {
        if (c == dialect.delimiter || c == dialect.quote || c == '\n' || c == '\r') {
            needs_quotes = true;
            break;
        }
    }
    if (!needs_quotes) {
        out.append(field);
        return;
    }
    out += dialect.quote;
    for (char c : field) {
        if (c == dialect.quote) out += dialect.quote;
        out += c;
    }
    out += dialect.quote;
}

namespace {

// Shared by both overloads of format_record, for strings and for views. An empty list of fields
// gives a line end alone, and a single empty field gives two quotes.
template <class S>
std::string format_record_impl(std::span<const S> fields, const WriteDialect& dialect) {
    std::string out;
    // A lone field of blanks, too, would read back as a skipped line (skip_blank_lines).
    if (fields.size() == 1 && std::string_view(fields[0]).find_first_not_of(" \t") == std::string_view::npos) {
        // Quoted without append_field, which would see nothing in blanks that calls for quotes.
        out += dialect.quote;
        out.append(fields[0]);
        out += dialect.quote;
    } else {
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (i) out += dialect.delimiter;
            append_field(out, fields[i], dialect);
        }
    }
    out.append(dialect.line_end);
    return out;
}

}  // namespace

std::string format_record(std::span<const std::string> fields, const WriteDialect& dialect) {
    return format_record_impl(fields, dialect);
}

std::string format_record(std::span<const std::string_view> fields, const WriteDialect& dialect) {
    return format_record_impl(fields, dialect);
}

// The record is formatted in full, line end included, before it goes to the stream in one
// insertion.
void Writer::write(std::span<const std::string> fields) { out_ << format_record(fields, dialect_); }

void Writer::write(std::span<const std::string_view> fields) { out_ << format_record(fields, dialect_); }

}  // namespace zem::csv

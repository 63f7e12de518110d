#pragma once
// The GRIB reader's pieces that its units share (grib.cpp: headers, values
// and the dataset; grib_messages.cpp: the bytes of a file's messages). Not
// for use outside them.
#include <eccodes.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zem::grib_internal {

struct HandleDeleter {
    void operator()(codes_handle* h) const { codes_handle_delete(h); }
};
using Handle = std::unique_ptr<codes_handle, HandleDeleter>;

// "path (message n)", n counted from 1.
std::string where_text(const std::string& path, std::size_t index);

// The bytes of every message of a file, in file order. The file is read
// with pread, never through a mapping: a file that shrinks while it is
// read (a model still writing it, an archive remade in place) would end
// the process with SIGBUS at the first mapped page past its new end. A
// read that comes back short is an error for the file instead.
class MessageSpans {
public:
    // Where a GRIB 2 indicator declaring fewer bytes than the indicator
    // itself holds, or more than the file holds from there (a damaged or
    // cut file), lies in what framing left to ecCodes.
    std::optional<std::size_t> bad_indicator_at;
    // Where a "GRIB" lies with fewer bytes after it than an indicator
    // holds (16), in a file framing could not take: a file cut there, or
    // bytes that hold no message. ecCodes' reader loses the buffer it
    // reads such a message into (32 KiB, once per file read).
    std::optional<std::size_t> cut_indicator_at;
    // Where an edition 1 message over 8 MB lies whose sections before its
    // data (section 4, whose length tells where such a message ends) run
    // past the end of the file (a file cut there) or declare a length
    // shorter than a section can be. ecCodes' reader loses its buffer on
    // such a message too (32 KiB, once per file read).
    std::optional<std::size_t> bad_long_edition1_at;

    MessageSpans() = default;
    MessageSpans(const MessageSpans&) = delete;
    MessageSpans& operator=(const MessageSpans&) = delete;
    ~MessageSpans();

    std::size_t count() const { return spans_.size(); }
    std::size_t size(std::size_t index) const { return spans_[index].second; }

    // Frames the file's messages from their section 0 (edition 2: the
    // 8-byte length; edition 1: the 3-byte length), as ecCodes does, when
    // every message is whole and ends in "7777". Anything else (a cut or
    // damaged message, text between messages that looks like one, an
    // edition 1 message longer than 8 MB, a file that is not a regular one)
    // is left to ecCodes' own reading: false.
    bool frame(const std::string& path);

    // Reads the messages one by one through ecCodes, keeping a copy of each:
    // the reading of files that cannot be framed, with ecCodes' own errors.
    void read_through_eccodes(const std::string& path);

    // The bytes of message `index` in `scratch`: read from the file when
    // it was framed, copied from ecCodes' reading otherwise.
    std::pair<unsigned char*, std::size_t> copy(std::size_t index, std::vector<unsigned char>& scratch) const;

private:
    std::string path_;
    int fd_ = -1;  // the framed file
    std::uint64_t file_size_ = 0;  // when it was opened
    // Framed: where each message starts in the file and its length; read
    // through ecCodes: its index in copies_ and its length.
    std::vector<std::pair<std::uint64_t, std::size_t>> spans_;
    std::vector<std::string> copies_;

    // Bytes [at, at + n) of the framed file into `out`, all of them: the
    // file held them when it was opened, so a file that ends before them
    // now has changed (`where` names it).
    void read_at(std::uint64_t at, void* out, std::size_t n, const std::string& where) const;

    // Where the next "GRIB" starts at `from` or after it, in the file as it
    // was opened; none when there is none.
    std::optional<std::uint64_t> find_grib(std::uint64_t from) const;

    // Framing stopped at byte `from`: the rest of the file is left to
    // ecCodes' reader, which overruns its buffer on a GRIB 2 (or 3) indicator
    // declaring fewer bytes than its own 16, and allocates whatever length
    // an indicator declares (up to 2^64 bytes) before finding the file
    // shorter. The first such indicator from there on is found first
    // (bad_indicator_at), or a "GRIB" that the file's end cuts
    // (cut_indicator_at), or an edition 1 message over 8 MB whose sections
    // do not lead to its data section (bad_long_edition1_at). Always false.
    bool unframed(std::uint64_t from);

    // Whether the sections of the edition 1 message at `at` lead to the
    // length of its data section within the file, as ecCodes' reader walks
    // them to find where a long message ends: section 1 (at least the 8
    // bytes up to its flags), sections 2 and 3 where those flags say they
    // are there (at least their 3-byte length), then that length.
    bool edition1_sections_lead_to_data(std::uint64_t at) const;

    // A "GRIB" in the last bytes of the file, from `from` on, that no
    // indicator fits behind (cut_indicator_at).
    void find_cut_indicator(std::uint64_t from);
};

// A handle on its own copy of message `index` (ecCodes may write into the
// message it decodes).
Handle message_handle(const MessageSpans& messages, std::size_t index, const std::string& path);

}  // namespace zem::grib_internal

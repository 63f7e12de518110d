// The bytes of a GRIB file's messages: framed from their indicator
// sections and read with pread, or read through ecCodes where framing
// cannot be trusted; a handle on a copy of one message.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "zem/base/errors.hpp"
#include "zem/data/grib_internal.hpp"

namespace zem::grib_internal {

namespace {

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};

// The message length of a GRIB 2 indicator (section 0) at `m`: its last 8
// bytes, big-endian.
std::uint64_t grib2_length(const unsigned char* m) {
    // Each step moves the bytes taken so far up by 8 bits, so eight bytes of which the last two
    // are 1 and 44 and the rest 0 give 1 * 256 + 44 = 300. The result may be as large as 2^64 - 1,
    // so both callers compare it with the bytes left in the file before relying on it.
    std::uint64_t length = 0;
    for (int i = 8; i < 16; ++i) length = (length << 8) | m[i];
    return length;
}

}  // namespace

std::string where_text(const std::string& path, std::size_t index) {
    return fmt::format("{} (message {})", path, index + 1);
}

MessageSpans::~MessageSpans() {
    if (fd_ >= 0) ::close(fd_);
}

// Walks from message to message by their declared lengths, noting offset and length in spans_.
// When it gives up after opening the file, fd_ stays open and spans_ may hold the messages before
// the stop; read_through_eccodes drops both.
bool MessageSpans::frame(const std::string& path) {
    bad_indicator_at.reset();
    cut_indicator_at.reset();
    bad_long_edition1_at.reset();
    path_ = path;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    // A pipe or device has no fixed size to check lengths against, and an empty file has nothing
    // to frame. The descriptor is closed by hand here because fd_ does not hold it yet.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
        ::close(fd);
        return false;
    }
    // From here on the destructor or read_through_eccodes closes the descriptor, so later returns
    // and exceptions need not. The size taken now bounds the offsets of all later reads, even if
    // the file grows.
    fd_ = fd;
    file_size_ = static_cast<std::uint64_t>(st.st_size);
    std::uint64_t pos = 0;
    while (pos + 16 <= file_size_) {
        // The next message, where the last one ended in most files.
        unsigned char m[16];
        read_at(pos, m, 16, path);
        if (std::memcmp(m, "GRIB", 4) != 0) {
            const std::optional<std::uint64_t> hit = find_grib(pos);
            // The search ran to the end of the file, so what remains is padding. At least 16 bytes
            // are left at `pos`, so the search of the tail after the loop is skipped.
            if (!hit) break;
            pos = *hit;
            if (pos + 16 > file_size_) return unframed(pos);
            read_at(pos, m, 16, path);
        }
        std::uint64_t length = 0;
        if (m[7] == 2) {
            length = grib2_length(m);
        } else if (m[7] == 1) {
            // Bytes 1, 0, 4 give 65536 + 0 + 4 = 65540.
            length = (std::uint64_t{m[4]} << 16) | (std::uint64_t{m[5]} << 8) | m[6];
            if (length & 0x800000) return unframed(pos);  // a long edition 1 message: its length is coded elsewhere
        } else {
            return unframed(pos);
        }
        // A length of at least 16 keeps the walk moving forward and the end marker inside the
        // message. The length is compared with the bytes left rather than added to `pos`, since a
        // huge one would wrap: 100 + (2^64 - 1) is 99.
        if (length < 16 || length > file_size_ - pos) return unframed(pos);
        unsigned char end[4];
        read_at(pos + length - 4, end, 4, path);
        if (std::memcmp(end, "7777", 4) != 0) return unframed(pos);
        spans_.emplace_back(pos, static_cast<std::size_t>(length));
        pos += length;
    }
    // Fewer than 16 bytes are left, for example the last 10 of a 1010-byte file whose one message
    // takes 1000. They do no harm unless they hold a "GRIB", which means that a message was cut.
    if (pos + 16 > file_size_) {
        find_cut_indicator(pos);
        if (cut_indicator_at) return false;
    }
    return !spans_.empty();
}

// Both callers pass a position with fewer than 16 bytes behind it, so whatever is found here is
// too short for an indicator.
void MessageSpans::find_cut_indicator(std::uint64_t from) {
    if (const std::optional<std::uint64_t> hit = find_grib(from)) cut_indicator_at = static_cast<std::size_t>(*hit);
}

void MessageSpans::read_through_eccodes(const std::string& path) {
    spans_.clear();
    copies_.clear();
    if (fd_ >= 0) ::close(fd_);  // the spans are the copies from here on
    fd_ = -1;
    std::unique_ptr<FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file) throw RuntimeError(fmt::format("{}: cannot open the file: {}", path, std::strerror(errno)));
    for (std::size_t index = 0;; ++index) {
        int err = 0;
        Handle h(codes_handle_new_from_file(nullptr, file.get(), PRODUCT_GRIB, &err));
        if (!h) {
            // A null handle stands for two things, and `err` tells them apart: 0 is the normal end
            // of the file, anything else a message that could not be read.
            if (err == 0) break;  // end of file
            throw RuntimeError(fmt::format("{}: cannot read the message: {}", where_text(path, index),
                                           codes_get_error_message(err)));
        }
        const void* bytes = nullptr;
        size_t size = 0;
        if (int e = codes_get_message(h.get(), &bytes, &size); e != 0) {
            throw RuntimeError(fmt::format("{}: cannot read the message: {}", where_text(path, index),
                                           codes_get_error_message(e)));
        }
        // The bytes belong to the handle, which is freed at the end of this round, so they are
        // copied out first.
        copies_.emplace_back(static_cast<const char*>(bytes), size);
    }
    // Filled after the whole file has been read, so count() is 0 if an error was thrown above.
    // Each first value is an index here, not a file offset; copy() tells the two apart by fd_
    // being -1.
    for (std::size_t i = 0; i < copies_.size(); ++i) spans_.emplace_back(i, copies_[i].size());
}

// The pointer returned leads into `scratch` and holds until that buffer is resized or reused. The
// buffer grows but does not shrink, so the returned size, not scratch.size(), is the message's
// length.
std::pair<unsigned char*, std::size_t> MessageSpans::copy(std::size_t index, std::vector<unsigned char>& scratch) const {
    const auto& [at, size] = spans_[index];
    if (scratch.size() < size) scratch.resize(size);
    if (fd_ >= 0) {
        read_at(at, scratch.data(), size, where_text(path_, index));
    } else {
        std::memcpy(scratch.data(), copies_[static_cast<std::size_t>(at)].data(), size);
    }
    return {scratch.data(), size};
}

void MessageSpans::read_at(std::uint64_t at, void* out, std::size_t n, const std::string& where) const {
    auto* dst = static_cast<unsigned char*>(out);
    for (std::size_t done = 0; done < n;) {
        // pread may return fewer bytes than asked for, hence the loop. It takes its own offset and
        // leaves the descriptor's position alone, so reads do not depend on one another.
        const ssize_t got = ::pread(fd_, dst + done, n - done, static_cast<off_t>(at + done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw RuntimeError(fmt::format("{}: cannot read the file: {}", where, std::strerror(errno)));
        if (got == 0) {
            struct stat st {};
            const long long now = ::fstat(fd_, &st) == 0 ? static_cast<long long>(st.st_size) : -1;
            throw RuntimeError(fmt::format("{}: the file changed while it was read: it holds {} bytes, {} when "
                                           "it was opened",
                                           where, now, file_size_));
        }
        done += static_cast<std::size_t>(got);
    }
}

std::optional<std::uint64_t> MessageSpans::find_grib(std::uint64_t from) const {
    constexpr std::size_t kBlock = std::size_t{1} << 16;
    std::vector<unsigned char> block;
    while (from + 4 <= file_size_) {
        // Blocks overlap by 3 bytes, so that a "GRIB" across two is found.
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock + 3, file_size_ - from));
        block.resize(n);
        read_at(from, block.data(), n, path_);
        if (const void* hit = ::memmem(block.data(), n, "GRIB", 4)) {
            return from + static_cast<std::uint64_t>(static_cast<const unsigned char*>(hit) - block.data());
        }
        // Steps by 65536 although up to 65539 bytes were searched: a "GRIB" at offset 65534 ends
        // inside this block, and one at 65536 is found at the start of the next.
        from += kBlock;
    }
    return std::nullopt;
}

bool MessageSpans::unframed(std::uint64_t from) {
    std::uint64_t pos = from;
    // After an indicator that passes, the search goes on one byte further, not behind the message,
    // so a "GRIB" inside a message's data is checked as well.
    for (; pos + 16 <= file_size_; ++pos) {
        const std::optional<std::uint64_t> hit = find_grib(pos);
        if (!hit) return false;
        pos = *hit;
        if (pos + 16 > file_size_) {
            cut_indicator_at = static_cast<std::size_t>(pos);
            return false;
        }
        unsigned char m[16];
        read_at(pos, m, 16, path_);
        if (m[7] == 1) {
            // Edition 1: a 3-byte length (at most 16 MB, or a long
            // message's count of 120-byte blocks); the same overrun
            // below 16 bytes.
            const unsigned length = (unsigned{m[4]} << 16) | (unsigned{m[5]} << 8) | m[6];
            if (length < 16) {
                bad_indicator_at = static_cast<std::size_t>(pos);
                return false;
            }
            // A long message: ecCodes' reader walks its sections to the
            // data section's length.
            if ((length & 0x800000) && !edition1_sections_lead_to_data(pos)) {
                bad_long_edition1_at = static_cast<std::size_t>(pos);
                return false;
            }
            continue;
        }
        if (m[7] != 2 && m[7] != 3) continue;  // ecCodes reads an edition 3 indicator as an edition 2 one
        const std::uint64_t length = grib2_length(m);
        if (length < 16 || length > file_size_ - pos) {
            bad_indicator_at = static_cast<std::size_t>(pos);
            return false;
        }
    }
    find_cut_indicator(pos);
    return false;
}

bool MessageSpans::edition1_sections_lead_to_data(std::uint64_t at) const {
    const auto length3 = [](const unsigned char* b) {
        return (std::uint64_t{b[0]} << 16) | (std::uint64_t{b[1]} << 8) | b[2];
    };
    std::uint64_t pos = at + 8;  // section 1: its length, then its flags in its 8th byte
    unsigned char section1[8];
    if (pos + 8 > file_size_) return false;
    read_at(pos, section1, 8, path_);
    // The flags are the section's 8th byte, so a shorter section would not contain them.
    if (length3(section1) < 8) return false;
    pos += length3(section1);
    // The order is that of the sections in the file. With a section 1 of 28 bytes and flags 0x80,
    // section 2 starts at `at` + 36; if it is 32 bytes long, the data section's length is expected
    // at `at` + 68.
    for (const unsigned char present : {0x80, 0x40}) {  // sections 2 and 3
        if ((section1[7] & present) == 0) continue;
        unsigned char length[3];
        if (pos + 3 > file_size_) return false;
        read_at(pos, length, 3, path_);
        if (length3(length) < 3) return false;
        pos += length3(length);
    }
    return pos + 3 <= file_size_;
}

Handle message_handle(const MessageSpans& messages, std::size_t index, const std::string& path) {
    std::vector<unsigned char> scratch;
    const auto [bytes, size] = messages.copy(index, scratch);
    // The handle gets its own copy, so it stays valid after `scratch` is freed on return.
    Handle h(codes_handle_new_from_message_copy(nullptr, bytes, size));
    if (!h) throw RuntimeError(fmt::format("{}: cannot read the message", where_text(path, index)));
    return h;
}

}  // namespace zem::grib_internal

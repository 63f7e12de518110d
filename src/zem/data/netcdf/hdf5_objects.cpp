// The lowest layer of zem's reader of netCDF-4 files: the lookup3
// checksums of HDF5's version-2 structures, and object headers (versions 1
// and 2, continuation chunks followed) read into their messages.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>

#include "zem/data/netcdf/hdf5_internal.hpp"

namespace zem::detail::nc::hdf5 {

// Hashes byte runs and turns an object header into a flat list of messages. read_object_header
// tells the two header versions apart by the OHDR signature, queues the first chunk, then works
// through a queue that grows as continuation messages name further chunks. In version 2 a chunk's
// bytes pass verify_checksum, which compares lookup3 with the stored sum, before its messages are
// parsed; version 1 has no sums to check.
std::uint32_t lookup3(const std::uint8_t* k, std::size_t length) {
    auto rot = [](std::uint32_t x, int r) { return (x << r) | (x >> (32 - r)); };
    std::uint32_t a, b, c;
    a = b = c = 0xdeadbeef + static_cast<std::uint32_t>(length);
    auto mix = [&] {
        a -= c; a ^= rot(c, 4); c += b;
        b -= a; b ^= rot(a, 6); a += c;
        c -= b; c ^= rot(b, 8); b += a;
        a -= c; a ^= rot(c, 16); c += b;
        b -= a; b ^= rot(a, 19); a += c;
        c -= b; c ^= rot(b, 4); b += a;
    };
    auto final_mix = [&] {
        c ^= b; c -= rot(b, 14);
        a ^= c; a -= rot(c, 11);
        b ^= a; b -= rot(a, 25);
        c ^= b; c -= rot(b, 16);
        a ^= c; a -= rot(c, 4);
        b ^= a; b -= rot(a, 14);
        c ^= b; c -= rot(b, 24);
    };
    // Assembles bytes in little-endian order whatever the host's order; with n below 4 the high
    // bytes stay zero.
    auto word = [](const std::uint8_t* p, std::size_t n) {
        std::uint32_t w = 0;
        for (std::size_t i = 0; i < n; ++i) w |= static_cast<std::uint32_t>(p[i]) << (8 * i);
        return w;
    };
    // Strictly greater, so a last full block of 12 is left for final_mix: 24 bytes take one round
    // here and 12 bytes below.
    while (length > 12) {
        a += word(k, 4);
        b += word(k + 4, 4);
        c += word(k + 8, 4);
        mix();
        length -= 12;
        k += 12;
    }
    // Reached with zero only for empty input, since the loop leaves 1 to 12 bytes of any other.
    if (length == 0) return c;
    a += word(k, std::min<std::size_t>(length, 4));
    // A tail of 6 bytes puts 4 in a and 2 in b, and leaves c as it was.
    if (length > 4) b += word(k + 4, std::min<std::size_t>(length - 4, 4));
    if (length > 8) c += word(k + 8, length - 8);
    final_mix();
    return c;
}

// The sum is the last four bytes, little-endian, and covers everything before them. On a mismatch,
// `what` names the structure for damaged(); a null `what` goes to decline() instead.
void verify_checksum(const Bytes& b, const char* what) {
    require(b.n >= 4);
    std::uint32_t stored = 0;
    for (int i = 0; i < 4; ++i) stored |= static_cast<std::uint32_t>(b.p[b.n - 4 + static_cast<std::size_t>(i)]) << (8 * i);
    if (lookup3(b.p, b.n - 4) == stored) return;
    if (what) damaged(std::string("checksum mismatch in ") + what);
    decline();
}

// Messages come out in chunk order: those of a continuation chunk follow all those of the chunks
// queued before it. Nil and continuation messages are consumed here and not returned.
ObjectHeader read_object_header(File& f, std::uint64_t address) {
    ObjectHeader h;
    struct Chunk {
        std::uint64_t address, length;
    };
    std::vector<Chunk> pending;
    int version = 0;
    std::uint8_t oflags = 0;
    {
        // A peek, cut short at the end of the file. The longest version 2 prefix read below is 34
        // bytes (4+1+1+16+4+8), so 64 suffice.
        Bytes b = f.at(address, std::min<std::uint64_t>(64, f.size() - std::min(f.size(), address + f.base)));
        if (b.n >= 4 && std::memcmp(b.p, "OHDR", 4) == 0) {
            version = 2;
            b.skip(4);
            require(b.u8() == 2);
            oflags = b.u8();
            if (oflags & 0x20) b.skip(16);
            if (oflags & 0x10) b.skip(4);
            // The low two flag bits choose a size field of 1, 2, 4 or 8 bytes; a value of 2 means
            // 4 bytes.
            const std::uint64_t size0 = b.u(std::size_t{1} << (oflags & 3));
            const std::uint64_t prefix = b.pos;
            // Chunk 0 starts at the header's start (for the checksum) and
            // ends 4 bytes after its messages.
            Bytes whole = f.at(address, prefix + size0 + 4);
            verify_checksum(whole, "an object header");
            pending.push_back({address + prefix, size0});
        } else {
            version = 1;
            require(b.u8() == 1);
            b.skip(1);
            b.u16();  // message count
            b.u32();  // reference count
            const std::uint64_t size0 = b.u32();
            // Twelve bytes have been read, but version 1 messages start on the next multiple of 8,
            // at 16.
            pending.push_back({address + 16, size0});
        }
    }
    std::set<std::uint64_t> seen;
    // Goes by index because push_back in the body may move the elements.
    for (std::size_t c = 0; c < pending.size(); ++c) {
        // A chunk address met twice is refused, so continuations that point back at each other
        // cannot loop forever.
        require(seen.insert(pending[c].address).second && pending.size() < 10000);
        Bytes b;
        // A continuation's length counts its signature and checksum, 4 bytes each, hence the 8
        // taken off. Chunk 0 was verified above and queued as messages alone.
        if (version == 2 && c > 0) {
            Bytes whole = f.at(pending[c].address, pending[c].length);
            verify_checksum(whole, "an object header");
            whole.expect("OCHK");
            b = whole.sub(whole.n - 8);
        } else {
            b = f.at(pending[c].address, pending[c].length);
        }
        const std::size_t header_size = version == 1 ? 8 : ((oflags & 0x04) ? 6 : 4);
        // Fewer bytes than a message header at the end of a chunk are a gap, not an error.
        while (b.left() >= header_size) {
            Message m;
            std::size_t size = 0;
            if (version == 1) {
                m.type = b.u16();
                size = b.u16();
                m.flags = b.u8();
                b.skip(3);
            } else {
                m.type = b.u8();
                size = b.u16();
                m.flags = b.u8();
                if (oflags & 0x04) m.creation_order = b.u16();
            }
            m.data = b.sub(size);
            // Version 1 pads message data to a multiple of 8: a size of 13 skips 3, a size of 16
            // none. The cap lets the last message lack its padding.
            if (version == 1) b.skip(std::min(b.left(), (8 - size % 8) % 8));
            if (m.type == kNil) continue;
            if (m.type == kContinuation) {
                const std::uint64_t a = m.data.addr();
                const std::uint64_t l = m.data.len();
                pending.push_back({a, l});
                continue;
            }
            // Shared messages live elsewhere; not covered.
            if (m.flags & 0x02) decline();
            h.messages.push_back(m);
        }
    }
    return h;
}

}  // namespace zem::detail::nc::hdf5

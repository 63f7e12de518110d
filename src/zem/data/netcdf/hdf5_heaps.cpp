// The heaps and B-trees of HDF5 files as zem's reader of netCDF-4 files
// reads them: global heap collections (the bodies of variable-length
// values), fractal heaps and version-2 B-trees (dense links and
// attributes). Version-1 B-trees, walked in place, are in hdf5_internal.hpp.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

#include "zem/data/netcdf/hdf5_internal.hpp"

namespace zem::detail::nc::hdf5 {

// Global heap collections.

std::map<std::uint32_t, Bytes> GlobalHeap::load(std::uint64_t address) {
    // Reads the collection's header to learn its size, then the whole collection, and indexes its
    // objects. object() keeps the result, so each collection is parsed once per GlobalHeap.
    Bytes head = f_.at(address, 8 + static_cast<std::uint64_t>(f_.sizeof_len));
    head.expect("GCOL");
    require(head.u8() == 1);
    head.skip(3);
    const std::uint64_t size = head.len();
    // The size includes the header itself; a smaller one would put the first object past the end.
    require(size >= head.pos);
    Bytes b = f_.at(address, size);
    b.skip(head.pos);
    std::map<std::uint32_t, Bytes> objects;
    // Stops when too little is left for another object header, which is 16 bytes with 8-byte
    // lengths.
    while (b.left() >= 8 + static_cast<std::size_t>(b.sizeof_len)) {
        const std::uint16_t index = b.u16();
        b.u16();  // reference count
        b.skip(4);
        const std::uint64_t osize = b.len();
        // Tested before the size, because the size of the free space counts its own header and
        // would exceed the bytes left.
        if (index == 0) break;  // free space up to the end
        require(osize <= b.left());
        objects[index] = b.sub(static_cast<std::size_t>(osize));
        // Bodies are padded to 8 bytes: 13 bytes skip 3, 16 skip none. The minimum lets the last
        // object end the collection without padding.
        b.skip(std::min<std::size_t>(b.left(), (8 - osize % 8) % 8));
    }
    return objects;
}

// Fractal heaps.

FractalHeap::FractalHeap(File& f, std::uint64_t address) : f_(f) {
    // Reads the heap's geometry, then walks its blocks once to fill blocks_, which object()
    // searches. The size is 22 bytes of fixed-width fields, 12 lengths, 3 addresses and the
    // checksum: 146 bytes with 8-byte lengths and addresses.
    Bytes h = f.at(address, 22 + 12 * static_cast<std::uint64_t>(f.sizeof_len) + 3 * static_cast<std::uint64_t>(f.sizeof_addr) + 4);
    h.expect("FRHP");
    require(h.u8() == 0);
    id_length_ = h.u16();
    const std::uint16_t filter_length = h.u16();
    require(filter_length == 0);  // filtered heaps: not covered
    const std::uint8_t flags = h.u8();
    checksummed_blocks_ = flags & 0x02;
    max_managed_ = h.u32();
    h.len();   // next huge object id
    h.addr();  // huge object B-tree
    h.len();   // free space
    h.addr();  // free space manager
    h.len();   // managed space
    h.len();   // allocated managed space
    h.len();   // direct block allocation iterator
    h.len();   // managed objects
    h.len();   // huge objects size
    const std::uint64_t huge = h.len();
    h.len();   // tiny objects size
    h.len();   // tiny objects
    // Huge objects are stored outside the blocks mapped here. Tiny ones are let through, but
    // object() declines their ids.
    require(huge == 0);
    width_ = h.u16();
    start_block_ = h.len();
    max_direct_ = h.len();
    max_heap_bits_ = h.u16();
    h.u16();  // starting rows of the root indirect block
    const std::uint64_t root = h.addr();
    const unsigned root_rows = h.u16();
    // h.pos is now the end of the fields, so four more bytes take in the checksum. It is verified
    // before the geometry is used to find blocks.
    Bytes whole = f.at(address, h.pos + 4);
    verify_checksum(whole, "a fractal heap header");
    require(width_ >= 1 && width_ <= 65536 && start_block_ >= 1 && max_direct_ >= start_block_);
    // Both sizes must be powers of two, because row sizes and row counts are worked out with
    // shifts and logarithms.
    require((start_block_ & (start_block_ - 1)) == 0 && (max_direct_ & (max_direct_ - 1)) == 0);
    require(max_heap_bits_ >= 1 && max_heap_bits_ <= 64);
    offset_size_ = (max_heap_bits_ + 7) / 8;
    // Ids store lengths in the narrower of two widths. A largest direct block of 65536 gives 2
    // bytes; with a managed limit of 200 the field shrinks to 1.
    length_size_ = std::min((log2_floor(max_direct_) + 7) / 8, limit_enc_size(max_managed_));
    // Rows 0 and 1 both have the starting size and later rows double. From 512 to 65536 that is 16
    // - 9 + 2 = 9 rows, row 8 being 512 << 7.
    max_direct_rows_ = log2_floor(max_direct_) - log2_floor(start_block_) + 2;
    // An empty heap has no blocks, so object() declines whatever id it is given.
    if (root == kUndefined) return;
    // Zero rows mean that the root is itself a direct block; otherwise it is an indirect block
    // listing others. Both calls rely on the sizes set above.
    if (root_rows == 0) {
        add_direct(root, 0, start_block_);
    } else {
        add_indirect(root, 0, root_rows, 0);
    }
}

// Resolves an id of id_length_ bytes: the offset in it is a position in the heap's own address
// space, which the block list turns into a place in the file.
Bytes FractalHeap::object(const std::uint8_t* id) {
    Bytes b;
    b.p = id;
    b.n = id_length_;
    const std::uint8_t head = b.u8();
    require((head & 0xC0) == 0 && (head & 0x30) == 0);  // version 0, managed object
    const std::uint64_t offset = b.u(offset_size_);
    const std::uint64_t length = b.u(length_size_);
    for (const auto& d : blocks_) {
        if (offset >= d.heap_offset && offset < d.heap_offset + d.size) {
            const std::uint64_t within = offset - d.heap_offset;
            // An object may not run past its block. Subtracting, rather than adding length to
            // within, keeps a huge length from wrapping around.
            require(length <= d.size - within);
            Bytes blk = f_.at(d.address, d.size);
            // Heap offsets count the block's header too, so the skip starts at the block's first
            // byte.
            blk.skip(static_cast<std::size_t>(within));
            return blk.sub(static_cast<std::size_t>(length));
        }
    }
    decline();
}

void FractalHeap::add_direct(std::uint64_t address, std::uint64_t heap_offset, std::uint64_t size) {
    // Bounds the work and memory a damaged heap can cost.
    require(blocks_.size() < 100000);
    Bytes b = f_.at(address, size);
    b.expect("FHDB");
    require(b.u8() == 0);
    b.addr();
    // The block states its own heap offset, which must be the one its parent's table implies; a
    // misplaced block would resolve ids to the wrong bytes.
    require(b.u(offset_size_) == heap_offset);
    if (checksummed_blocks_) {
        // The checksum covers the block with its own field zeroed.
        std::vector<std::uint8_t> copy(b.p, b.p + b.n);
        const std::size_t at = b.pos;
        std::uint32_t stored = 0;
        for (int i = 0; i < 4; ++i) stored |= static_cast<std::uint32_t>(copy[at + static_cast<std::size_t>(i)]) << (8 * i);
        std::memset(copy.data() + at, 0, 4);
        require(lookup3(copy.data(), copy.size()) == stored);
    }
    blocks_.push_back({heap_offset, size, address});
}

// Walks a table of blocks in row order, adding direct blocks and recursing into indirect ones.
void FractalHeap::add_indirect(std::uint64_t address, std::uint64_t heap_offset, unsigned rows, int depth) {
    // The depth limit ends the recursion if blocks refer back to each other, and the row limit
    // keeps the shift in row_size below 64.
    require(depth < 16 && rows <= 64);
    const unsigned direct_rows = std::min(rows, max_direct_rows_);
    const std::uint64_t entries = static_cast<std::uint64_t>(rows) * width_;
    Bytes b = f_.at(address, 5 + static_cast<std::uint64_t>(f_.sizeof_addr) + offset_size_ +
                                 entries * static_cast<std::uint64_t>(f_.sizeof_addr) + 4);
    verify_checksum(b);
    b.expect("FHIB");
    require(b.u8() == 0);
    b.addr();
    require(b.u(offset_size_) == heap_offset);
    std::uint64_t off = heap_offset;
    for (unsigned r = 0; r < rows; ++r) {
        const std::uint64_t size = row_size(r);
        for (unsigned c = 0; c < width_; ++c) {
            const std::uint64_t child = b.addr();
            if (child != kUndefined && child != 0) {
                // Rows past the largest direct block size hold indirect blocks instead.
                if (r < direct_rows) {
                    add_direct(child, off, size);
                } else {
                    // The child's rows must together span its size. With 512-byte starting blocks,
                    // width 4 and a size of 131072, this gives 17 - 11 + 1 = 7 rows, and 2048 * (1
                    // + 1 + 2 + 4 + 8 + 16 + 32) is 131072.
                    const unsigned child_rows = log2_floor(size) - log2_floor(start_block_ * width_) + 1;
                    add_indirect(child, off, child_rows, depth + 1);
                }
            }
            // Advances for absent children too, since their range of heap offsets stays reserved.
            // With width 4 and 512-byte blocks, row 1 starts at 2048 and row 2 at 4096.
            off += size;
        }
    }
}

// Version-2 B-trees.

std::vector<Bytes> btree2_records(File& f, std::uint64_t address) {
    // Collects the records of internal nodes as well as leaves, because a version-2 tree keeps
    // each record in one place and does not repeat it below.
    Bytes h = f.at(address, 16 + static_cast<std::uint64_t>(f.sizeof_addr) + 2 + static_cast<std::uint64_t>(f.sizeof_len) + 4);
    verify_checksum(h, "a B-tree header");
    h.expect("BTHD");
    require(h.u8() == 0);
    h.u8();  // type
    const std::uint32_t node_size = h.u32();
    const std::uint16_t record_size = h.u16();
    const unsigned depth = h.u16();
    h.skip(2);
    const std::uint64_t root = h.addr();
    const unsigned root_records = h.u16();
    require(record_size > 0 && node_size > 10 && depth < 32);

    // Sizes of the record counts in internal nodes, as the library derives them.
    struct Level {
        std::uint64_t max_records, cum_max_records;
        unsigned cum_size;
    };
    std::vector<Level> levels(depth + 1);
    // Ten bytes of each node go to signature, version, type and checksum. A 512-byte node with
    // 11-byte records holds 502 / 11 = 45 in a leaf.
    levels[0] = {(node_size - 10u) / record_size, (node_size - 10u) / record_size, 0};
    require(levels[0].max_records > 0);
    const unsigned max_records_size = limit_enc_size(levels[0].max_records);
    for (unsigned d = 1; d <= depth; ++d) {
        // A child pointer is an address, a record count and, above level 1, the subtree's total.
        // Continuing the example with 8-byte addresses: 9 bytes at level 1, so 493 / 20 = 24
        // records, at most 25 * 45 + 24 = 1149 in the subtree, and a 2-byte total one level up.
        const unsigned pointer = static_cast<unsigned>(f.sizeof_addr) + max_records_size + (d > 1 ? levels[d - 1].cum_size : 0);
        const std::uint64_t m = (node_size - (10u + pointer)) / (record_size + pointer);
        levels[d].max_records = m;
        levels[d].cum_max_records = (m + 1) * levels[d - 1].cum_max_records + m;
        levels[d].cum_size = limit_enc_size(levels[d].cum_max_records);
    }

    std::vector<Bytes> records;
    struct Node {
        std::uint64_t address;
        unsigned records, depth;
    };
    std::vector<Node> stack;
    if (root != kUndefined && root_records > 0) stack.push_back({root, root_records, depth});
    NodeGuard guard;
    while (!stack.empty()) {
        const Node node = stack.back();
        stack.pop_back();
        guard.visit(node.address);
        Bytes b = f.at(node.address, node_size);
        b.expect(node.depth == 0 ? "BTLF" : "BTIN");
        require(b.u8() == 0);
        b.u8();
        // Rejects a count beyond the node's capacity before any record is read.
        require(node.records <= levels[node.depth].max_records);
        for (unsigned i = 0; i < node.records; ++i) records.push_back(b.sub(record_size));
        if (node.depth > 0) {
            // The records separate the children, so there is one more child than records.
            for (unsigned i = 0; i <= node.records; ++i) {
                const std::uint64_t child = b.addr();
                const unsigned n = static_cast<unsigned>(b.u(max_records_size));
                // The total is not needed, but skipping it keeps the next pointer aligned.
                if (node.depth > 1) b.u(levels[node.depth - 1].cum_size);
                stack.push_back({child, n, node.depth - 1});
            }
        }
        Bytes checked = b;
        // The checksum follows the last used byte, not the end of the node, so its place is known
        // once the node is parsed. A mismatch throws, and the records gathered so far are dropped.
        checked.n = b.pos + 4;
        verify_checksum(checked);
    }
    return records;
}

}  // namespace zem::detail::nc::hdf5

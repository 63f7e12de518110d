// The links of HDF5 groups (symbol tables, or link messages compact or
// dense) and the attributes of objects (compact or dense), each in the
// order netCDF-C numbers them, for zem's reader of netCDF-4 files.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "zem/data/netcdf/hdf5_internal.hpp"

namespace zem::detail::nc::hdf5 {

namespace {

// One link message; hard links only (others are declined).
Link read_link(Bytes b, bool* has_order) {
    require(b.u8() == 1);
    const std::uint8_t flags = b.u8();
    int type = 0;
    // A missing type byte means a hard link, which is why type starts at 0.
    if (flags & 0x08) type = b.u8();
    Link l;
    *has_order = flags & 0x04;
    // Without this field creation_order stays 0, and has_order tells the caller not to sort by it.
    if (flags & 0x04) l.creation_order = b.u(8);
    if (flags & 0x10) b.u8();
    // The low two flag bits give the width of the length field as a power of two: 0 is one byte, 2
    // is four, 3 is eight.
    const std::uint64_t name_length = b.u(std::size_t{1} << (flags & 3));
    require(name_length >= 1 && name_length <= b.left());
    l.name.assign(reinterpret_cast<const char*>(b.take(static_cast<std::size_t>(name_length))),
                  static_cast<std::size_t>(name_length));
    // A single soft or external link therefore declines the whole group.
    require(type == 0);
    l.address = b.addr();
    return l;
}

// Reads an old-style group. The B-tree leads to symbol nodes, whose entries give each name as an
// offset into the group's local heap, so the heap is loaded before the walk.
std::vector<Link> symbol_table_links(File& f, Bytes msg) {
    const std::uint64_t btree = msg.addr();
    const std::uint64_t heap = msg.addr();
    // Signature, version and reserved bytes make 8, then come two lengths and an address: 32 bytes
    // when both are 8 wide.
    Bytes hh = f.at(heap, 8 + 2 * static_cast<std::uint64_t>(f.sizeof_len) + static_cast<std::uint64_t>(f.sizeof_addr));
    hh.expect("HEAP");
    require(hh.u8() == 0);
    hh.skip(3);
    const std::uint64_t heap_size = hh.len();
    hh.len();
    const std::uint64_t heap_data = hh.addr();
    Bytes names = f.at(heap_data, heap_size);

    std::vector<Link> links;
    NodeGuard guard;
    walk_btree1(f, btree, 0, static_cast<std::size_t>(f.sizeof_len), guard, [&](Bytes, std::uint64_t child) {
        // The guard is shared with the tree walk, so a symbol node listed twice, or one that is
        // also a tree node, is declined.
        guard.visit(child);
        Bytes sh = f.at(child, 8);
        sh.expect("SNOD");
        require(sh.u8() == 1);
        sh.skip(1);
        const unsigned symbols = sh.u16();
        const std::uint64_t entry_size = 2 * static_cast<std::uint64_t>(f.sizeof_addr) + 24;
        // The first 8 bytes were read just to learn the entry count; now the node is read at its
        // full extent. With 8-byte addresses an entry takes 40 bytes.
        Bytes s = f.at(child, 8 + symbols * entry_size);
        s.skip(8);
        for (unsigned k = 0; k < symbols; ++k) {
            const std::uint64_t name_offset = s.addr();
            const std::uint64_t object = s.addr();
            s.skip(24);
            // Must precede the subtractions below, which would wrap around for an offset past the
            // heap's end.
            require(name_offset < names.n);
            const char* n = reinterpret_cast<const char*>(names.p + name_offset);
            const std::size_t len = strnlen(n, names.n - static_cast<std::size_t>(name_offset));
            // strnlen returns its limit when it finds no terminator, so a name running to the end
            // of the heap without one is declined.
            require(len < names.n - name_offset);
            links.push_back({std::string(n, len), object, 0});
        }
    });
    // Symbol tables record no creation order (the 0 above is a filler), which leaves the order of
    // names.
    std::sort(links.begin(), links.end(), [](const Link& a, const Link& b) { return a.name < b.name; });
    return links;
}

}  // namespace

// Gathers links from header messages and from the dense heap alike, then sorts them once. Creation
// order is used when the link info message tracks it and each link carries it; otherwise names
// decide.
std::vector<Link> group_links(File& f, const ObjectHeader& h) {
    if (const Message* st = h.find(kSymbolTable)) return symbol_table_links(f, st->data);
    std::vector<Link> links;
    bool ordered = true;
    for (const auto& m : h.messages) {
        if (m.type != kLink) continue;
        bool has_order = false;
        links.push_back(read_link(m.data, &has_order));
        ordered = ordered && has_order;
    }
    if (const Message* li = h.find(kLinkInfo)) {
        Bytes b = li->data;
        require(b.u8() == 0);
        const std::uint8_t flags = b.u8();
        // The highest creation index so far, present just when order is tracked; it has to be
        // consumed to reach the addresses.
        if (flags & 1) b.u(8);
        const std::uint64_t heap = b.addr();
        const std::uint64_t names = b.addr();
        // An undefined heap address means the group has no dense links, and those from the
        // messages are all there are.
        if (heap != kUndefined) {
            FractalHeap fh(f, heap);
            for (const Bytes& rec : btree2_records(f, names)) {
                Bytes r = rec;
                r.u32();  // name hash
                // The rest of the record is the heap id, whose length comes from the heap's own
                // header.
                require(r.left() >= fh.id_length());
                bool has_order = false;
                links.push_back(read_link(fh.object(r.take(fh.id_length())), &has_order));
                ordered = ordered && has_order;
            }
        }
        ordered = ordered && (flags & 1);
    } else {
        // Without link info nothing says that order is tracked, so names decide even if the links
        // carry an order.
        ordered = false;
    }
    if (ordered) {
        std::sort(links.begin(), links.end(),
                  [](const Link& a, const Link& b) { return a.creation_order < b.creation_order; });
    } else {
        std::sort(links.begin(), links.end(), [](const Link& a, const Link& b) { return a.name < b.name; });
    }
    return links;
}

// Compact attributes take their creation order from the message that holds them, dense ones from
// their index record, since the attribute body does not hold it.
std::vector<Attribute> object_attributes(File& f, const ObjectHeader& h) {
    std::vector<Attribute> attrs;
    for (const auto& m : h.messages) {
        if (m.type != kAttribute) continue;
        Attribute a = read_attribute(m.data);
        a.creation_order = m.creation_order;
        attrs.push_back(std::move(a));
    }
    if (const Message* ai = h.find(kAttributeInfo)) {
        Bytes b = ai->data;
        require(b.u8() == 0);
        const std::uint8_t flags = b.u8();
        if (flags & 1) b.u16();
        const std::uint64_t heap = b.addr();
        const std::uint64_t names = b.addr();
        if (heap != kUndefined) {
            FractalHeap fh(f, heap);
            // Index records reserve exactly 8 bytes for the heap id; another length would make
            // object() read a different id than the record holds.
            require(fh.id_length() == 8);
            for (const Bytes& rec : btree2_records(f, names)) {
                Bytes r = rec;
                const std::uint8_t* id = r.take(8);
                const std::uint8_t mflags = r.u8();
                // A shared attribute's id does not refer to this heap, so it cannot be looked up
                // here.
                require((mflags & 0x02) == 0);  // shared
                const std::uint32_t order = r.u32();
                Attribute a = read_attribute(fh.object(id));
                a.creation_order = order;
                attrs.push_back(std::move(a));
            }
        }
    }
    // netCDF-C lists attributes in creation order. Where the file does not
    // record it (files written with creation order off: h5py's default,
    // zem's own writer) every attribute counts as created first, and the
    // HDF5 library keeps the order it finds them in: the object header's
    // for attributes stored in it, the name index's for dense ones.
    std::stable_sort(attrs.begin(), attrs.end(),
                     [](const Attribute& a, const Attribute& b) { return a.creation_order < b.creation_order; });
    return attrs;
}

}  // namespace zem::detail::nc::hdf5

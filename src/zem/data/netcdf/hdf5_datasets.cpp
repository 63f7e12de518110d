// HDF5 datasets as zem's reader of netCDF-4 files reads them from their
// object headers: type, shape, storage layout (compact, contiguous or
// chunked), filters (deflate, shuffle and Fletcher-32 only), fill value and
// attributes. Their values are read in hdf5_chunks.cpp.
#include <cstdint>
#include <utility>
#include <vector>

#include "zem/data/netcdf/hdf5_internal.hpp"

namespace zem::detail::nc::hdf5 {

namespace {

// Parses the filter pipeline message of a dataset. The filters stay in stored order, which is the
// order HDF5 applies them when writing, so a reader has to undo them from last to first.
std::vector<Filter> read_filters(Bytes b) {
    const int version = b.u8();
    require(version == 1 || version == 2);
    const unsigned count = b.u8();
    // Version 1 pads the message header with six reserved bytes; version 2 goes straight on to the
    // first filter.
    if (version == 1) b.skip(6);
    std::vector<Filter> filters;
    for (unsigned i = 0; i < count; ++i) {
        Filter fl;
        fl.id = b.u16();
        std::size_t name_length = 0;
        // Version 2 leaves the name length out for ids below 256. Reading it there anyway would
        // take the flags for a length and shift every later field.
        if (version == 1 || fl.id >= 256) name_length = b.u16();
        fl.optional = (b.u16() & 1) != 0;
        const unsigned nparams = b.u16();
        // Version 1 pads names to a multiple of 8, so a length of 9 skips 16 bytes; version 2
        // stores them unpadded.
        if (name_length) b.skip(version == 1 ? (name_length + 7) / 8 * 8 : name_length);
        for (unsigned k = 0; k < nparams; ++k) fl.params.push_back(b.u32());
        // Version 1 also keeps parameters 8-byte aligned: three of them fill 12 bytes, and 4 of
        // padding follow.
        if (version == 1 && nparams % 2) b.skip(4);
        require(fl.id == 1 || fl.id == 2 || fl.id == 3);  // deflate, shuffle, Fletcher-32
        filters.push_back(std::move(fl));
    }
    return filters;
}

// Needs v.space and v.type filled in already, because the chunked case checks the message against
// both.
void read_layout(StoredVar& v, Bytes b) {
    const int version = b.u8();
    require(version == 3);
    v.layout_class = b.u8();
    switch (v.layout_class) {
        case 0: {
            const std::size_t size = b.u16();
            v.compact = b.sub(size);
            v.data_size = size;
            break;
        }
        case 1:
            // An undefined address is accepted here, since contiguous values that were never
            // written have no storage.
            v.data_address = b.addr();
            v.data_size = b.len();
            break;
        case 2: {
            const unsigned rank = b.u8();
            // The stored rank counts the element size as a last dimension. Chunks of 10 by 20
            // eight-byte values are stored as rank 3 with 10, 20, 8; the loop keeps 10 and 20, and
            // the 8 must match the datatype.
            require(rank == v.space.dims.size() + 1);
            v.data_address = b.addr();
            for (unsigned i = 0; i + 1 < rank; ++i) {
                v.chunk.push_back(b.u32());
                require(v.chunk.back() > 0);
            }
            require(b.u32() == v.type.size);
            break;
        }
        default: decline();
    }
}

// Returns one element's bytes, or an empty vector when the message gives no value or one of size
// 0, which StoredVar takes as zeros.
std::vector<std::uint8_t> read_fill(Bytes b, const Datatype& type, bool old_message) {
    std::vector<std::uint8_t> fill;
    std::uint64_t size = 0;
    const std::uint8_t* value = nullptr;
    if (old_message) {
        size = b.u32();
        value = b.take(static_cast<std::size_t>(size));
    } else {
        const int version = b.u8();
        if (version == 1 || version == 2) {
            b.u8();
            b.u8();
            const bool defined = b.u8();
            // Version 1 stores the size whether or not the value is defined; version 2 stops after
            // the flag when it is not.
            if (version == 1 || defined) {
                size = b.u32();
                value = b.take(static_cast<std::size_t>(size));
            }
        } else {
            require(version == 3);
            const std::uint8_t flags = b.u8();
            // In version 3 this bit says that a size and a value follow.
            if (flags & 0x20) {
                size = b.u32();
                value = b.take(static_cast<std::size_t>(size));
            }
        }
    }
    if (value && size > 0) {
        // A text's fill value is a reference to its text in a global heap.
        require(size == type.size);
        fill.assign(value, value + size);
    }
    return fill;
}

}  // namespace

// The order of steps matters: dataspace and datatype come first because the layout and the fill
// value are checked against them.
StoredVar read_dataset(File& f, const Link& link, const ObjectHeader& h) {
    StoredVar v;
    v.name = link.name;
    v.address = link.address;
    const Message* space = h.find(kDataspace);
    const Message* type = h.find(kDatatype);
    const Message* layout = h.find(kLayout);
    require(space && type && layout);
    // With external files the values lie outside this file, so the dataset is declined.
    require(!h.find(kExternalFiles));
    v.space = read_dataspace(space->data);
    require(!v.space.null);
    v.type = read_datatype(type->data);
    read_layout(v, layout->data);
    if (const Message* fl = h.find(kFilters)) v.filters = read_filters(fl->data);
    // The newer fill message wins where an object carries both kinds.
    if (const Message* fv = h.find(kFill)) {
        v.fill = read_fill(fv->data, v.type, false);
    } else if (const Message* fo = h.find(kFillOld)) {
        v.fill = read_fill(fo->data, v.type, true);
    }
    v.attrs = object_attributes(f, h);
    return v;
}

}  // namespace zem::detail::nc::hdf5

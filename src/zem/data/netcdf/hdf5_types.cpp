// HDF5 datatypes, dataspaces and attributes as zem's reader of netCDF-4
// files reads them: integers, IEEE reals, fixed and variable-length strings
// in either byte order (anything else is a type of class `other`), and the
// values of attributes as RawVar::attrs holds them.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "zem/data/netcdf/hdf5_internal.hpp"

namespace zem::detail::nc::hdf5 {

// Parses the bytes of datatype, dataspace and attribute messages and converts attribute values.
// read_attribute cuts its message into name, datatype, dataspace and values, handing the middle
// two to read_datatype and read_dataspace, whose results give the length of the values.
// attribute_value and nc_type_of then choose by the type class. They rely on the sizes checked
// while parsing, so a Datatype or Attribute built elsewhere must keep the same rules. A type of
// class `other` parses without failing and is declined only when its value or nc_type is asked
// for.
Datatype read_datatype(Bytes b) {
    const std::uint8_t cv = b.u8();
    // The low four bits are the class and the high four the version: 0x13 is version 1, class 3, a
    // fixed-length string.
    const int cls = cv & 0x0F;
    const int version = cv >> 4;
    require(version >= 1 && version <= 3);
    const std::uint8_t bits0 = b.u8();
    const unsigned sign_bit = b.u8();  // of reals
    b.u8();
    Datatype t;
    t.size = b.u32();
    switch (cls) {
        case 0: {  // fixed-point
            t.cls = TypeClass::integer;
            t.big_endian = bits0 & 0x01;
            t.is_signed = bits0 & 0x08;
            require((bits0 & 0x06) == 0);  // no padding bits
            const unsigned offset = b.u16(), precision = b.u16();
            // The number must fill its bytes: 24 significant bits stored in 4 bytes are refused.
            require(offset == 0 && precision == 8 * t.size);
            // nc_type_of takes an integer size other than 1, 2 or 4 to be 8, which holds because
            // of this check.
            require(t.size == 1 || t.size == 2 || t.size == 4 || t.size == 8);
            break;
        }
        case 1: {  // floating-point: IEEE single and double only
            t.cls = TypeClass::real;
            // Byte order without VAX order, no padding bits, an implied
            // leading mantissa bit, the sign in the top bit.
            require((bits0 & 0x40) == 0 && (bits0 & 0x0E) == 0 && ((bits0 >> 4) & 0x03) == 2);
            t.big_endian = bits0 & 0x01;
            const unsigned offset = b.u16(), precision = b.u16();
            const unsigned exp_loc = b.u8(), exp_size = b.u8(), man_loc = b.u8(), man_size = b.u8();
            const std::uint32_t bias = b.u32();
            // Sizes other than 4 and 8 fail here instead of becoming class `other`, so a 2-byte
            // real is refused.
            if (t.size == 4) {
                require(sign_bit == 31 && offset == 0 && precision == 32 && exp_loc == 23 && exp_size == 8 &&
                        man_loc == 0 && man_size == 23 && bias == 127);
            } else {
                require(t.size == 8 && sign_bit == 63 && offset == 0 && precision == 64 && exp_loc == 52 &&
                        exp_size == 11 && man_loc == 0 && man_size == 52 && bias == 1023);
            }
            break;
        }
        case 3:  // fixed-length string
            t.cls = TypeClass::fixed_string;
            require(t.size >= 1);
            break;
        case 9: {  // variable-length: strings, or sequences of object references
            const int kind = bits0 & 0x0F;
            if (kind == 1) {
                t.cls = TypeClass::vlen_string;
            } else {
                require(kind == 0);
                const std::uint8_t base = b.u8();
                b.skip(3);
                // The base type's size is read only when its class is 7, a reference. Object
                // references are as wide as a file address; a reference of another width makes the
                // type `other`.
                const bool reference = (base & 0x0F) == 7 && b.u32() == static_cast<std::uint32_t>(b.sizeof_addr);
                t.cls = reference ? TypeClass::vlen_reference : TypeClass::other;
            }
            // Each element is a 4-byte length, a heap address and a 4-byte index: 16 bytes with
            // 8-byte addresses.
            require(t.size == 4 + static_cast<std::size_t>(b.sizeof_addr) + 4);
            break;
        }
        // The size read above is kept, so read_attribute can still measure the values.
        default: t.cls = TypeClass::other;
    }
    return t;
}

// Version 1 has 5 more bytes before the dimensions, version 2 a single type byte, where 2 marks a
// null dataspace. A rank of 0 leaves dims empty, as for a scalar.
Dataspace read_dataspace(Bytes b) {
    const int version = b.u8();
    const int rank = b.u8();
    const std::uint8_t flags = b.u8();
    Dataspace s;
    require(rank <= 32);
    if (version == 1) {
        b.skip(5);
    } else {
        require(version == 2);
        const int type = b.u8();
        require(type <= 2);
        s.null = type == 2;
    }
    for (int i = 0; i < rank; ++i) s.dims.push_back(b.len());
    if (flags & 1) {
        for (int i = 0; i < rank; ++i) s.max_dims.push_back(b.len());
    } else {
        // Without stored maxima the current lengths serve, so max_dims has one entry per dimension
        // either way.
        s.max_dims = s.dims;
    }
    require((flags & 2) == 0);  // permutation indexes: never written
    return s;
}

// The parts lie back to back after the three sizes, so they must be cut in this order: name,
// datatype, dataspace, values.
Attribute read_attribute(Bytes b) {
    const int version = b.u8();
    require(version >= 1 && version <= 3);
    const std::uint8_t flags = b.u8();
    require((flags & 0x03) == 0);  // shared datatype or dataspace
    const std::size_t name_size = b.u16(), type_size = b.u16(), space_size = b.u16();
    if (version == 3) b.u8();  // name encoding
    // Version 1 rounds each part up to a multiple of 8 (5 becomes 8, 9 becomes 16); later versions
    // pack them tightly.
    auto padded = [&](std::size_t k) { return version == 1 ? (k + 7) / 8 * 8 : k; };
    Attribute a;
    {
        Bytes nb = b.sub(padded(name_size));
        require(name_size >= 1);
        const auto* s = nb.p;
        // The stored size counts the terminating NUL, so "units" has size 6 and yields 5 letters.
        // The bound also ends a name that has no NUL.
        a.name.assign(reinterpret_cast<const char*>(s), strnlen(reinterpret_cast<const char*>(s), name_size));
    }
    a.type = read_datatype(b.sub(padded(type_size)));
    a.space = read_dataspace(b.sub(padded(space_size)));
    const std::uint64_t n = a.space.count();
    // Dividing instead of multiplying keeps a huge count from overflowing: with 100 bytes left and
    // 8-byte elements, n may be at most 12. The max avoids division by a size of zero.
    require(n <= b.left() / std::max<std::size_t>(a.type.size, 1));
    a.data = b.sub(static_cast<std::size_t>(n * a.type.size));
    return a;
}

// Variable-length references and class `other` have no nc_type here and are declined.
nc_type nc_type_of(const Datatype& t) {
    switch (t.cls) {
        case TypeClass::integer:
            switch (t.size) {
                case 1: return t.is_signed ? NC_BYTE : NC_UBYTE;
                case 2: return t.is_signed ? NC_SHORT : NC_USHORT;
                case 4: return t.is_signed ? NC_INT : NC_UINT;
                default: return t.is_signed ? NC_INT64 : NC_UINT64;
            }
        case TypeClass::real: return t.size == 4 ? NC_FLOAT : NC_DOUBLE;
        case TypeClass::fixed_string: return NC_CHAR;
        case TypeClass::vlen_string: return NC_STRING;
        default: decline();
    }
}

// Reads through `p` without further bounds checks, relying on read_attribute having cut a.data to
// exactly n elements.
Value attribute_value(const Attribute& a, GlobalHeap& heap) {
    const std::uint64_t n = a.space.count();
    const std::uint8_t* p = a.data.p;
    switch (a.type.cls) {
        case TypeClass::fixed_string: {
            if (a.space.null || n == 0) return Value("");
            // Only a scalar or a single element is taken; an array of several fixed-length strings
            // is refused.
            require(a.space.dims.empty() || n == 1);
            return Value(char_text(std::string_view(reinterpret_cast<const char*>(p), a.type.size)));
        }
        case TypeClass::vlen_string: {
            if (n == 0) return Value("");
            // A copy, because `a` is const and the cursor has to move from one element to the
            // next.
            Bytes b = a.data;
            std::vector<std::string> out;
            for (std::uint64_t i = 0; i < n; ++i) out.push_back(vlen_string(heap, read_vlen(b)));
            return attribute_values(out);
        }
        case TypeClass::real: {
            std::vector<double> v;
            for (std::uint64_t i = 0; i < n; ++i) v.push_back(load_real(p + i * a.type.size, a.type));
            return attribute_values(v);
        }
        case TypeClass::integer: {
            // Unsigned 64-bit values from 2^63 up do not fit int64, so they get their own list.
            // Narrower unsigned values all fit: the largest of 4 bytes is 4294967295.
            if (!a.type.is_signed && a.type.size == 8) {
                std::vector<std::uint64_t> v;
                for (std::uint64_t i = 0; i < n; ++i) v.push_back(load_uint(p + i * 8, 8, a.type.big_endian));
                return attribute_values(v);
            }
            std::vector<std::int64_t> v;
            for (std::uint64_t i = 0; i < n; ++i) v.push_back(load_int(p + i * a.type.size, a.type));
            return attribute_values(v);
        }
        default: decline();
    }
}

// Gives an empty string where attribute_value would fail or return another kind of value, so
// callers cannot tell an empty text from an attribute that is not a single fixed-length string.
std::string fixed_text(const Attribute& a) {
    if (a.type.cls != TypeClass::fixed_string || a.space.null || a.space.count() != 1) return {};
    return char_text(std::string_view(reinterpret_cast<const char*>(a.data.p), a.type.size));
}

}  // namespace zem::detail::nc::hdf5

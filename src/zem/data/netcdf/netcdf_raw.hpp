#pragma once
// What open_netcdf reads from a file before decoding: dimensions,
// attributes and the stored values of every variable of the root group, in
// the file's order. zem's own readers of classic and netCDF-4 files fill it
// without any lock, so threads read files side by side; they cover the
// files netCDF-C and HDF5 write and decline the rest. netCDF-C reads those
// in a helper process with memory and time limits (see
// read_raw_netcdf_c_isolated), since a damaged file can crash it or make
// it allocate without bound.
#include <netcdf.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <type_traits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zem/base/config.hpp"
#include "zem/data/dataset.hpp"

namespace zem::detail {

struct Narrowing;

struct RawVar {
    std::string name;
    nc_type type = NC_NAT;
    std::vector<std::string> dims;
    std::vector<std::size_t> shape;
    // Attributes as netCDF-C gives them: NC_CHAR as one text (trailing NULs
    // dropped), NC_STRING as texts, reals as doubles, integers as int64
    // (uint64 unsigned); one value alone, several as a list.
    Value attrs;
    // Numbers: float32 for NC_FLOAT, float64 for NC_DOUBLE, int64 for every
    // integer type (uint64 with values from 2^63 up: float64); OptString for NC_STRING (never missing; an absent
    // string is empty).
    ArrayData data;
    std::string chars;  // NC_CHAR values, row-major
};

struct RawFile {
    std::vector<std::pair<std::string, std::size_t>> dims;
    Value attrs;
    std::vector<RawVar> vars;
    // Variables of user-defined types other than enums (vlen, compound,
    // opaque): left out of `vars`, named here for one warning.
    std::vector<std::string> left_out;
    // When the reading left out the positions a Narrowing with `leave_out`
    // did not name (the reader that covers the file does): the dimension's
    // length in the file; otherwise 0.
    std::size_t left_out_of = 0;
    // Variables the caller does not read (Narrowing::fields) left out
    // because the values they never wrote would take more room than is
    // left for such values: why, one text per variable.
    std::vector<std::string> left_unwritten;
    // When the reading read a Narrowing's `range` alone (the reader that
    // covers the file does): the dimension's length in the file; otherwise 0.
    std::size_t range_of = 0;
};

// The text of NC_CHAR values as netCDF-C hands it on: trailing NULs dropped.
inline std::string char_text(std::string_view chars) {
    while (!chars.empty() && chars.back() == '\0') chars.remove_suffix(1);
    return std::string(chars);
}

// An attribute's values as RawVar::attrs holds them: one alone, several as
// a list, none as an empty list.
template <class T>
Value attribute_values(const std::vector<T>& values) {
    if (values.size() == 1) return Value(values[0]);
    Value arr = Value::array();
    for (const auto& x : values) arr.push_back(x);
    return arr;
}

// uint64 values as RawVar::data holds them: int64 while every value fits,
// float64 (the nearest double) when one is 2^63 or more.
template <class U>
ArrayData uint64_values(const std::vector<U>& values) {
    static_assert(sizeof(U) == 8 && std::is_unsigned_v<U>);
    const bool fits = std::all_of(values.begin(), values.end(), [](U x) { return x <= static_cast<U>(INT64_MAX); });
    if (fits) return Array<std::int64_t>(values.begin(), values.end());
    return Array<double>(values.begin(), values.end());
}

// Which values of a variable a reading through netCDF-C reads, axis by
// axis (one entry per axis; no entries: every value).
struct AxisSelection {
    enum Kind : std::uint8_t {
        every = 0,    // every position
        only = 1,     // `positions` alone: the axis holds those, in order
        missing = 2,  // `positions` read, the others missing (NaN): floats only
    };
    Kind kind = every;
    std::vector<std::size_t> positions;  // strictly increasing, inside the axis
};
using VariableSelection = std::vector<AxisSelection>;
// One entry per variable of RawFile::vars, in their order.
using Selection = std::vector<VariableSelection>;

// What a reading through netCDF-C is told before any value is read: the
// file's dimensions, attributes and variables (name, type, dimensions,
// shape, attributes), the one-dimensional coordinate variables (named as
// their only dimension) with their values; it answers with what to read.
using Selector = std::function<Selection(const RawFile& header)>;

// The selection that reads a file whose header is `header` as `narrowing`
// (decided for it first, Narrowing::decide called once) asks, and what the
// reading then tells (RawFile::left_out_of, range_of, the dimensions'
// lengths): applied to the file read with it by mark_selected.
struct NarrowedSelection {
    Selection selection;
    std::string left_out_dim;
    std::size_t left_out_of = 0;
    std::size_t left_out_length = 0;
    std::string range_dim;
    std::size_t range_of = 0;
    std::size_t range_length = 0;
};
NarrowedSelection select_narrowing(const RawFile& header, const Narrowing& narrowing);
void mark_selected(RawFile& f, const NarrowedSelection& s);

// What reading a file's values through netCDF-C takes, known once
// everything else has been read and before any value is: `bytes`, the
// memory the values take once read (and what reading them needs besides);
// `calls`, the reads asked of netCDF-C; `passed`, the bytes of stored
// values those reads pass through (each read counted with every chunk it
// touches, decompressed whole, as if no chunk stayed cached).
struct ValuesToRead {
    std::uint64_t bytes = 0;
    std::uint64_t calls = 0;
    std::uint64_t passed = 0;
};

// Through netCDF-C in this process, holding netcdf_mutex(). RuntimeError
// naming the file when netCDF-C cannot read it. `before_values`, when set,
// is called with what reading the values takes, before any value is read.
// `select`, when set, is called once with the header and only the values
// it selects are read (through hyperslabs; see AxisSelection), in blocks
// whatever the order of a variable's axes (a block as large as a bounded
// buffer allows, not one value per call): the variables' shapes are the
// selection's, RawFile::dims stay the file's. A selection that does not fit
// the header fails the reading (RuntimeError).
RawFile read_raw_netcdf_c(const std::string& path, const std::function<void(const ValuesToRead&)>& before_values = {},
                          const Selector& select = {});

// Through netCDF-C in a helper process (the program zem-netcdf-helper
// beside the running program, or the one of the build), so that a crash
// or a runaway allocation inside netCDF-C or HDF5 costs that file only.
// The helper may use 512 MiB and twice the file's size beside the values,
// and twice the values, counted up to 1024 times the file's size (plus
// 256 MiB): room for any compressed file, none for a damaged size. Its time
// follows its work: 10 s plus 1 s per 4 MiB of file, and, once the
// selection is known, 1 s per 16 MiB of those values, 1 s per 16 MiB of
// stored values its reads pass through (see ValuesToRead; each read counted
// up to the file's decompressed size) and 1 s per thousand reads, so that
// no file it can read runs out of time. RuntimeError naming the file as
// read_raw_netcdf_c, or saying that netCDF-C crashed or ran out of its
// memory or time. No lock is held: helpers read files side by side.
// With a `narrowing` that asks for something (a decision, positions or a
// range), the helper hands the header over first; the narrowing is decided
// here (Narrowing::decide called once) and the helper reads only the values
// it keeps (select_narrowing), its values' limits counted on those alone;
// RawFile::left_out_of and range_of are set as zem's own readers set them.
RawFile read_raw_netcdf_c_isolated(const std::string& path, const Narrowing* narrowing = nullptr);

// The helper's side of read_raw_netcdf_c_isolated: `argv` = {program, path},
// or {program, "--select", path}: the header handed over first, then the
// selection read from the standard input; writes what it read (or the
// error) to file descriptor 3. The exit status is 0 when that was
// written, 2 on misuse.
int run_netcdf_helper(int argc, char** argv);

// The helper's way of handing a RawFile over, and of reading it back
// (RuntimeError when the stream is cut short or does not check out).
void write_raw_file(int fd, const RawFile& f);
RawFile read_raw_file(int fd);

// Turns off HDF5's printing of error diagnostics on this thread. Called
// with netcdf_mutex() held.
void quiet_hdf5_diagnostics();

// A reading that may leave values out: along the dimension `dim`, `keep`
// names the positions of a variable's values that are needed, given the
// dimension's coordinate variable as read, the variable's name and its
// dimensions; none: all of them. Float values at other positions may be
// left unread (chunks that hold none of the named positions are not read)
// and then read as NaN; everything else reads as in a whole reading.
// `keep` is called on the reading thread and must not throw.
// With `leave_out`, the positions not named are left out instead: `keep`
// is asked once, for the coordinate variable itself (var and dims: the
// dimension), and the dimension holds only the positions it names, in
// the file's order, in every variable along it, the coordinate's too
// (the file as a whole reading of it cut to those positions); chunks
// that hold none of them are not read.
struct Narrowing {
    std::string dim;
    std::function<std::optional<std::vector<std::size_t>>(const RawVar& coord, const std::string& var,
                                                          const std::vector<std::string>& dims)>
        keep;
    bool leave_out = false;
    // The variables the caller reads, when not empty: see NetcdfNarrowing.
    std::vector<std::string> fields = {};
    // Along `range_dim` (not `dim`; empty: none), only the positions
    // [first, last) that `range` names, given the dimension's coordinate
    // variable as read, are read, in every variable along it (the file as a
    // whole reading of it cut to those positions), read there alone
    // whichever of a variable's axes it is (zem's netCDF-4 reader reads a
    // padded variable or one of rank 1 whole and cuts it).
    // `range` is called on the reading thread and must not throw; none, or
    // a range that is empty or runs past the dimension: all positions.
    std::string range_dim = {};
    std::function<std::optional<std::pair<std::size_t, std::size_t>>(const RawVar& coord)> range = {};
    // When set, the narrowing is decided per file (NetcdfNarrowing::plan):
    // a reader calls it once, before reading any value but those of the
    // coordinates, with the file's one-dimensional coordinate variables
    // (named as their only dimension, values as stored) and the name and
    // dimensions of every variable, in the file's order, and reads the
    // file with the narrowing it returns (whose `decide` is empty) in
    // place of this one. It must not throw.
    std::function<Narrowing(const std::vector<RawVar>& coordinates,
                            const std::vector<std::pair<std::string, std::vector<std::string>>>& variables)>
        decide = {};
};

// The narrowing a reader uses for a file whose variables are `vars`:
// `narrowing` decided for it (Narrowing::decide, given the one-dimensional
// variables of `vars` named as their dimension as the coordinates; only
// theirs need hold values), or `narrowing` itself when it has no `decide`.
Narrowing decided_narrowing(const Narrowing& narrowing, const std::vector<RawVar>& vars);

// Through zem's own reader of netCDF-4 files, without any lock. None when
// the file is not an HDF5 file, uses something this reader does not cover
// or does not check out: the caller then asks netCDF-C, which reads it or
// says what is wrong with it. RuntimeError naming the file when it is
// certainly damaged (a checksum that does not match, a file shorter than
// its superblock says), since not every library under netCDF-C survives
// such files.
std::optional<RawFile> read_raw_netcdf4(const std::string& path, const Narrowing* narrowing = nullptr);

// The positions of a Narrowing's `keep` along a dimension of `length`:
// sorted, each once, those past the end dropped.
std::vector<std::size_t> kept_positions(std::vector<std::size_t> keep, std::size_t length);

// Through zem's own reader of classic files (CDF-1, CDF-2, CDF-5), without
// any lock. None when the file is not a classic file or does not check out
// (netCDF-C then reads it or says what is wrong with it).
std::optional<RawFile> read_raw_netcdf3(const std::string& path);

// The one of zem's own readers the file's format calls for; none and
// errors as above, except that a classic file the classic reader declines
// is damaged (that reader covers the whole classic format): RuntimeError.
// Both readers honour the narrowing; the classic reader reads the values
// of a variable at the positions asked alone, record by record, along any
// of its axes (the range included), and has no values a file never wrote
// (`fields` changes nothing there).
std::optional<RawFile> read_raw_native(const std::string& path, const Narrowing* narrowing = nullptr);

}  // namespace zem::detail

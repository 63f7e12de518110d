#pragma once
// The inner join of two CSV files, written as Table::merge_to_csv writes
// the join of the tables read_csv reads from them, in memory that does not
// grow with their rows.
//
// Each file is read a first time for the types read_csv gives its columns
// over the whole file (but for the columns named as texts, read as written,
// as read_csv reads them with those named in read_csv_args::texts). The
// right file is then copied, in a temporary file
// without a name, into one region per value of the first key (a station),
// rows in file order. The left file is read front to back in runs of rows
// of one first key; each run reads the right rows of its key alone, and the
// joined lines are written in the left file's order: each left row, then
// every right row with the same keys, in the right file's order. Cells are
// read in their columns' types and written as to_csv writes them.
//
// A join that could pair rows or write cells otherwise than Table::merge of
// the whole tables is not made this way (merge_csv_files returns false and
// writes nothing): key columns not of one type on both sides, or of a type
// other than text and whole numbers (floats, numbers against texts, all
// cells missing); a left file whose rows do not come in runs of their first
// key; a float column holding -0.0. The caller joins the tables read whole.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zem/base/scratch_file.hpp"
#include "zem/data/table.hpp"

namespace zem {

class CsvJoinRight;

// One joined file: the right file joined to the left, where it goes, and
// the text written before its header line.
struct CsvJoinOutput {
    const CsvJoinRight* right;
    std::filesystem::path path;
    std::string preamble = {};
};

// The left file of a join: its columns, their types and whether its rows
// come in runs of `first_key` (each value of it in one or a few runs).
class CsvJoinLeft {
public:
    // Reads the file once; errors as read_csv's. The columns named in
    // `texts` are read as the texts the file writes (read_csv_args::texts).
    CsvJoinLeft(std::filesystem::path path, std::string first_key, const std::vector<std::string>& texts = {});

private:
    friend std::vector<bool> merge_csv_files(const CsvJoinLeft&, const std::vector<CsvJoinOutput>&,
                                             const std::vector<std::string>&,
                                             const std::pair<std::string, std::string>&, const to_csv_args&);
    std::filesystem::path path_;
    std::string first_key_;
    std::vector<std::string> names_;
    std::vector<DType> types_;
    std::vector<std::string> texts_;
    bool grouped_ = false;
};

// The right file of a join, its rows copied into one region per value of
// `first_key` of an unnamed temporary file in `scratch` (nothing is left
// there, whatever happens to the process).
class CsvJoinRight {
public:
    // Reads the file twice; errors as read_csv's, RuntimeError when the
    // temporary file cannot be made or written. The columns named in
    // `texts` are read as the texts the file writes.
    CsvJoinRight(std::filesystem::path path, std::string first_key, const std::filesystem::path& scratch,
                 const std::vector<std::string>& texts = {});
    ~CsvJoinRight();
    CsvJoinRight(const CsvJoinRight&) = delete;
    CsvJoinRight& operator=(const CsvJoinRight&) = delete;

private:
    friend std::vector<bool> merge_csv_files(const CsvJoinLeft&, const std::vector<CsvJoinOutput>&,
                                             const std::vector<std::string>&,
                                             const std::pair<std::string, std::string>&, const to_csv_args&);
    struct Region {
        std::uint64_t offset = 0, size = 0;
    };
    std::string first_key_;
    std::vector<std::string> names_;
    std::vector<DType> types_;
    std::vector<std::string> texts_;
    std::unique_ptr<ScratchFile> file_;  // the regions; none when the file has no first key
    // By the text of the first key as the joined file writes it.
    std::unordered_map<std::string, Region> regions_;
};

// Writes the inner join of the two files on the key columns `on` (the
// first one the `first_key` both were prepared with) to `path` through an
// atomic file, as read_csv(left).merge_to_csv(read_csv(right), on,
// Join::inner, suffixes, path, args) writes it, and returns true; returns
// false having written nothing when the join is not made this way (see
// above). Both files are read with read_csv's default arguments, the
// columns each was prepared to read as texts named in read_csv_args::texts
// and the lines before the header that begin with "#" (a units line)
// passed over, as read_csv_past_preamble reads them.
bool merge_csv_files(const CsvJoinLeft& left, const CsvJoinRight& right, const std::vector<std::string>& on,
                     const std::pair<std::string, std::string>& suffixes, const std::filesystem::path& path,
                     const to_csv_args& args);

// The same for several right files at once, the left file read once:
// each output written with its own preamble (args.preamble is not used),
// and for each whether it was written. One that is not made leaves the
// others made.
std::vector<bool> merge_csv_files(const CsvJoinLeft& left, const std::vector<CsvJoinOutput>& outputs,
                                  const std::vector<std::string>& on,
                                  const std::pair<std::string, std::string>& suffixes, const to_csv_args& args);

}  // namespace zem

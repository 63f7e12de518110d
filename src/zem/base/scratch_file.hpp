#pragma once
// zem::ScratchFile: a temporary file without a name in a given folder, for
// work that would not fit in memory (records waiting for their file, rows
// regrouped for a join). Nothing is left in the folder whatever happens to
// the process: the file is made without a name where the file system
// offers that, else removed from the folder as soon as it is made. Bytes
// are written and read at given offsets, by one thread at a time.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace zem {

class ScratchFile {
public:
    // `owner` begins the text of every error ("matched records: cannot
    // create a temporary file in <folder>: <cause>"), a RuntimeError.
    ScratchFile(std::filesystem::path folder, std::string owner);
    ~ScratchFile();
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;

    void write_at(const void* bytes, std::size_t size, std::uint64_t offset);
    void read_at(void* bytes, std::size_t size, std::uint64_t offset) const;

private:
    [[noreturn]] void fail(const char* what) const;

    std::filesystem::path folder_;
    std::string owner_;
    int fd_ = -1;
};

}  // namespace zem

// The temporary file without a name of scratch_file.hpp.
#include "zem/base/scratch_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "zem/base/errors.hpp"

namespace zem {

ScratchFile::ScratchFile(std::filesystem::path folder, std::string owner)
    : folder_(std::move(folder)), owner_(std::move(owner)) {
    fd_ = ::open(folder_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd_ >= 0) return;
    std::string name = (folder_ / ".zem-scratch-XXXXXX").string();
    fd_ = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd_ < 0) fail("create");
    ::unlink(name.c_str());
}

ScratchFile::~ScratchFile() {
    if (fd_ >= 0) ::close(fd_);
}

void ScratchFile::fail(const char* what) const {
    throw RuntimeError(fmt::format("{}: cannot {} a temporary file in {}: {}", owner_, what, folder_.string(),
                                   std::strerror(errno)));
}

void ScratchFile::write_at(const void* bytes, std::size_t size, std::uint64_t offset) {
    const char* p = static_cast<const char*>(bytes);
    for (std::size_t put = 0; put < size;) {
        const ssize_t n = ::pwrite(fd_, p + put, size - put, static_cast<off_t>(offset + put));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail("write");
        put += static_cast<std::size_t>(n);
    }
}

void ScratchFile::read_at(void* bytes, std::size_t size, std::uint64_t offset) const {
    char* p = static_cast<char*>(bytes);
    for (std::size_t got = 0; got < size;) {
        const ssize_t n = ::pread(fd_, p + got, size - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) errno = EIO;  // the file is shorter than what was written to it
        if (n <= 0) fail("read");
        got += static_cast<std::size_t>(n);
    }
}

}  // namespace zem

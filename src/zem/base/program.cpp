#include "zem/base/program.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace zem {

namespace {

bool huge_page_heaps_set(const char* tunables) {
    return tunables != nullptr && std::string(tunables).find("glibc.malloc.hugetlb") != std::string::npos;
}

}  // namespace

void restart_with_huge_page_heaps(char** argv) {
    if (huge_page_heaps_set(std::getenv("GLIBC_TUNABLES"))) return;
    exec_with_huge_page_heaps("/proc/self/exe", argv);
}

void exec_with_huge_page_heaps(const char* program, char** argv) {
    const char* set = std::getenv("GLIBC_TUNABLES");
    if (huge_page_heaps_set(set)) {
        ::execv(program, argv);
        return;
    }
    const std::string before = set ? set : "";
    const std::string tunables = (before.empty() ? "" : before + ":") + "glibc.malloc.hugetlb=1";
    if (::setenv("GLIBC_TUNABLES", tunables.c_str(), 1) != 0) return;
    ::execv(program, argv);
    // not started: the environment as it was, and execv's errno
    const int error = errno;
    if (set) {
        ::setenv("GLIBC_TUNABLES", before.c_str(), 1);
    } else {
        ::unsetenv("GLIBC_TUNABLES");
    }
    errno = error;
}

void advise_huge_pages_for_thread_heap(std::size_t reserve) {
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    if (tunables == nullptr || std::string(tunables).find("glibc.malloc.hugetlb=1") == std::string::npos) return;
    // glibc keeps a thread's heap in a region of 64 MiB aligned to its size,
    // above the main heap; the thread's first allocation lies in it.
    constexpr std::uintptr_t kHeapRegion = std::uintptr_t{64} << 20;
    void* probe = std::malloc(1);
    if (probe == nullptr) return;
    const auto at = reinterpret_cast<std::uintptr_t>(probe);
    if (at <= reinterpret_cast<std::uintptr_t>(::sbrk(0))) {  // the main heap: advised already
        std::free(probe);
        return;
    }
    if (::madvise(reinterpret_cast<void*>(at & ~(kHeapRegion - 1)), kHeapRegion, MADV_HUGEPAGE) == 0) {
        // Pieces below the size glibc maps on their own grow the heap; freed,
        // they go back to the system but leave the heap's extent behind.
        constexpr std::size_t kPiece = 96 << 10;
        std::vector<void*> pieces;
        pieces.reserve(reserve / kPiece + 1);
        for (std::size_t got = 0; got < reserve; got += kPiece) {
            void* p = std::malloc(kPiece);
            if (p == nullptr) break;
            pieces.push_back(p);
        }
        for (void* p : pieces) std::free(p);
    }
    std::free(probe);
}

}  // namespace zem

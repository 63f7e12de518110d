// The memory tactics of memory.hpp that call the kernel or glibc: page
// advice, the large blocks of numbers and their recycling, the small-page
// buffer's mapping, the huge-page heaps and the heap's trimming.
#include "zem/base/memory.hpp"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>

namespace zem::memory {

// ---- pages -----------------------------------------------------------------

void advise_huge_pages(void* p, std::size_t bytes) noexcept {
    constexpr std::uintptr_t huge = std::uintptr_t{2} << 20;
    if (bytes < 4 * huge) return;
    const auto begin = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t lo = (begin + huge - 1) & ~(huge - 1);
    const std::uintptr_t hi = (begin + bytes) & ~(huge - 1);
    if (hi > lo) ::madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_HUGEPAGE);
}

void prefault_pages(void* p, std::size_t bytes) noexcept {
    constexpr std::uintptr_t page = 4096;
    if (bytes < 16 * page) return;
    const auto begin = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t lo = (begin + page - 1) & ~(page - 1);
    const std::uintptr_t hi = (begin + bytes) & ~(page - 1);
    if (hi > lo) ::madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_POPULATE_WRITE);
}

void map_pages_ahead(void* p, std::size_t bytes) noexcept {
    advise_huge_pages(p, bytes);
    prefault_pages(p, bytes);
}

// ---- large blocks of numbers -------------------------------------------------

namespace {

struct RecycledBlock {
    std::mutex mutex;
    int users = 0;          // RecycleLargeBlocks alive
    void* kept = nullptr;   // a freed block kept for the next one
    std::size_t largest = 0;  // bytes of the largest block asked for while recycling
};

RecycledBlock& recycled() {
    static RecycledBlock r;
    return r;
}

}  // namespace

void* allocate_large_block(std::size_t bytes) {
    void* kept = nullptr;
    bool recycling = false;
    {
        auto& r = recycled();
        std::lock_guard lock(r.mutex);
        recycling = r.users > 0;
        if (recycling) r.largest = std::max(r.largest, bytes);
        std::swap(kept, r.kept);
    }
    if (kept != nullptr) {
        // A kept block that holds the array (without wasting half of it) is
        // taken as it is; remapping its pages to another size could move
        // them off the boundaries of huge pages.
        const std::size_t capacity = ::malloc_usable_size(kept);
        if (capacity >= bytes && capacity / 2 <= bytes) return kept;
        std::free(kept);
    }
    // While blocks are recycled, an eighth more room, so that the next
    // field of another length (a month of 28 to 31 days) fits; untouched
    // room costs no memory.
    const std::size_t room = recycling && bytes <= SIZE_MAX / 9 * 8 ? bytes + bytes / 8 : bytes;
    void* p = std::malloc(room);
    if (p == nullptr) throw std::bad_alloc();
    advise_huge_pages(p, room);
    return p;
}

void free_large_block(void* p) noexcept {
    auto& r = recycled();
    {
        std::lock_guard lock(r.mutex);
        if (r.users > 0 && r.kept == nullptr) {
            r.kept = p;
            return;
        }
    }
    std::free(p);
}

RecycleLargeBlocks::RecycleLargeBlocks() {
    auto& r = recycled();
    std::lock_guard lock(r.mutex);
    ++r.users;
}

RecycleLargeBlocks::~RecycleLargeBlocks() {
    auto& r = recycled();
    void* drop = nullptr;
    {
        std::lock_guard lock(r.mutex);
        if (--r.users == 0) {
            std::swap(drop, r.kept);
            r.largest = 0;
        }
    }
    std::free(drop);
}

void RecycleLargeBlocks::drop_kept_block() const noexcept {
    void* drop = nullptr;
    {
        auto& r = recycled();
        std::lock_guard lock(r.mutex);
        std::swap(drop, r.kept);
    }
    std::free(drop);
}

// ---- byte buffers ------------------------------------------------------------

void SmallPageBuffer::reserve(std::size_t n) {
    if (n <= capacity_) return;
    release();
    void* p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    ::madvise(p, n, MADV_NOHUGEPAGE);
    data_ = static_cast<unsigned char*>(p);
    capacity_ = n;
}

void SmallPageBuffer::release() noexcept {
    if (data_) ::munmap(data_, capacity_);
    data_ = nullptr;
    capacity_ = 0;
}

// ---- heaps -------------------------------------------------------------------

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

namespace {
constexpr std::size_t kReleaseFreeBytes = std::size_t{256} << 20;
}  // namespace

void limit_retained_memory() noexcept {
    ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 4 << 20);
}

void release_free_memory() noexcept {
    if (::mallinfo2().fordblks >= kReleaseFreeBytes) ::malloc_trim(0);
}

void release_all_free_memory() noexcept { ::malloc_trim(0); }

}  // namespace zem::memory

#pragma once
// How zem takes, lays out and gives back memory where the allocator's
// defaults cost measurable time or room: each tactic written and explained
// once, with what was measured when it was taken up (where nothing was
// recorded, what it avoids). Domain code uses a tactic in a line.
//
// Most of them fight one cost: a fresh 4 KiB page costs a page fault the
// first time it is written, and in a virtual machine a costly one. A buffer
// of a million cells is thousands of faults; on transparent huge pages (2
// MiB) it is a few, and mapped in one call ahead of the writes it is one.
// The others keep the process's memory from growing when large tables and
// fields come and go one after another.
//
// All advice is only advice: where the kernel or the allocator does not
// follow it, nothing changes but the speed.
#include <climits>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace zem::memory {

// ---- pages -----------------------------------------------------------------

// Marks the whole 2 MiB pages inside a block of 8 MiB or more for
// transparent huge pages, before the block is first written (smaller
// blocks are left alone). Taken up for dataset storage, then for column,
// join and raster buffers: "thousands of page faults fewer" per large
// buffer; bench/netcdf_read compares a plain read into such a buffer.
void advise_huge_pages(void* p, std::size_t bytes) noexcept;

// Maps the pages of a buffer of 64 KiB or more in one call
// (MADV_POPULATE_WRITE) instead of one fault per page as it is written;
// smaller buffers are left alone. Lets another thread take the faults while
// this one waits anyway: the GRIB reader maps its decoded values while
// ecCodes loads its tables (120 MB no longer faulted in by the decoding).
void prefault_pages(void* p, std::size_t bytes) noexcept;

// Both of the above, for a buffer about to be filled: a column of a million
// cells then costs a few page faults instead of thousands, each costly
// above all in a virtual machine. No figure of its own is recorded.
void map_pages_ahead(void* p, std::size_t bytes) noexcept;

// Room for `n` elements of the vector `v`; when it had no storage yet and
// its new storage takes at least `least` bytes, the pages are mapped ahead
// (map_pages_ahead). For buffers filled cell by cell from a file.
template <class V>
void reserve_mapped(V& v, std::size_t n, std::size_t least = 0) {
    const bool fresh = v.capacity() == 0;
    v.reserve(n);
    const std::size_t bytes = v.capacity() * sizeof(typename V::value_type);
    if (fresh && bytes >= least) map_pages_ahead(v.data(), bytes);
}

// Room for `n` elements, advised for huge pages before the first write
// (the join's row buffers: "thousands of page faults fewer").
template <class T>
void reserve_large(std::vector<T>& v, std::size_t n) {
    v.reserve(n);
    advise_huge_pages(v.data(), v.capacity() * sizeof(T));
}

// `v` as `n` copies of `fill`, its storage advised for huge pages before
// the copies are written (as reserve_large).
template <class T>
void assign_large(std::vector<T>& v, std::size_t n, const T& fill) {
    v.clear();
    reserve_large(v, n);
    v.assign(n, fill);
}

// ---- large blocks of numbers -------------------------------------------------

// Blocks of numbers from this size on are taken and given back through
// allocate_large_block / free_large_block.
inline constexpr std::size_t kLargeBlock = std::size_t{32} << 20;
// A block of at least `bytes` for numbers (std::bad_alloc when there is
// none): a block kept by RecycleLargeBlocks, or a new one advised for huge
// pages.
void* allocate_large_block(std::size_t bytes);
// Frees a block of allocate_large_block, or keeps it for reuse while a
// RecycleLargeBlocks lives.
void free_large_block(void* p) noexcept;

// The allocator of the values of datasets (zem::Array). Leaves new elements
// of arithmetic type uninitialised (class types are still
// default-constructed), so a large buffer can be filled straight from a
// file without first being zeroed; large blocks of numbers go through
// allocate_large_block (huge pages, recycled while RecycleLargeBlocks
// lives), smaller ones are advised for huge pages. Taken up with the netCDF
// reading (bench/netcdf_read: a 200 MB read against the same read into a
// plain and into a huge-page buffer).
template <class T>
struct DefaultInitAllocator : std::allocator<T> {
    using value_type = T;
    DefaultInitAllocator() noexcept = default;
    template <class U>
    DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) {
        if (large(n)) return static_cast<T*>(allocate_large_block(n * sizeof(T)));
        T* p = std::allocator<T>::allocate(n);
        advise_huge_pages(p, n * sizeof(T));
        return p;
    }
    void deallocate(T* p, std::size_t n) noexcept {
        if (large(n)) {
            free_large_block(p);
            return;
        }
        std::allocator<T>::deallocate(p, n);
    }
    // Whether `n` elements are a block of numbers taken through
    // allocate_large_block (and so given back through free_large_block).
    static constexpr bool large(std::size_t n) noexcept {
        return std::is_arithmetic_v<T> && n >= kLargeBlock / sizeof(T) && n <= SIZE_MAX / sizeof(T);
    }
    template <class U>
    struct rebind {
        using other = DefaultInitAllocator<U>;
    };
    template <class U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};
template <class T, class U>
bool operator==(const DefaultInitAllocator<T>&, const DefaultInitAllocator<U>&) noexcept {
    return true;
}

// While an object of this class lives (on any thread), a large block of
// numbers (an array of 32 MiB or more) that is freed is kept and handed to
// the next large array it holds, instead of going back to the system and
// being mapped afresh: a fresh block costs a zeroed page for every page
// first written to, a kept one nothing. New large blocks get an eighth
// more room meanwhile (room never written costs no memory), so that fields
// of a few more time steps fit too. For work that reads one large field
// after another and lets each go (an experiment's model files): of an
// experiment's three monthly fields only the first is a fresh block. At
// most one block is kept; it is freed when the last such object goes.
class RecycleLargeBlocks {
public:
    RecycleLargeBlocks();
    ~RecycleLargeBlocks();
    RecycleLargeBlocks(const RecycleLargeBlocks&) = delete;
    RecycleLargeBlocks& operator=(const RecycleLargeBlocks&) = delete;

    // Frees the block kept for the next large array, if any: for a thread
    // about to wait while other work takes memory (the next large array
    // then takes a fresh block).
    void drop_kept_block() const noexcept;
};

// ---- byte buffers ------------------------------------------------------------

// Bytes whose new room is left uninitialised (a vector would clear it on
// every growth of its size, even within its capacity); large blocks get
// transparent huge pages, so a figure's pixels cost a few page faults. Kept
// from one use to the next by its owner (the raster formats' scratch):
// first touches of fresh memory cost a page fault per 4 KiB, which for a
// figure-sized buffer takes longer than drawing the figure. (Mappings grown
// in place instead faulted in fresh huge pages on every run and were
// slower.)
class ByteBuffer {
public:
    unsigned char* data() { return data_.get(); }
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }
    // Keeps the first min(size(), n) bytes.
    void resize(std::size_t n) {
        if (n > capacity_) grow(n, true);
        size_ = n;
    }
    // Room for `n` bytes whose values do not matter (nothing is copied
    // when the buffer grows).
    void resize_discarding(std::size_t n) {
        if (n > capacity_) grow(n, false);
        size_ = n;
    }
    void release() {
        data_.reset();
        size_ = capacity_ = 0;
    }

private:
    void grow(std::size_t n, bool keep) {
        std::unique_ptr<unsigned char[]> bigger(new unsigned char[n]);
        advise_huge_pages(bigger.get(), n);
        if (keep && size_) std::memcpy(bigger.get(), data_.get(), size_);
        data_ = std::move(bigger);
        capacity_ = n;
    }

    std::unique_ptr<unsigned char[]> data_;
    std::size_t size_ = 0, capacity_ = 0;
};

// Memory mapped on its own with small pages (never huge ones): only the
// pages written to are taken, so room given generously and filled little
// costs only what is filled. For the compressed output of a piece of a PNG,
// far smaller than the room it is given: with four pieces deflated side by
// side, the peak memory of saving stays where it was with one (no figure
// recorded beyond that).
class SmallPageBuffer {
public:
    SmallPageBuffer() = default;
    SmallPageBuffer(const SmallPageBuffer&) = delete;
    SmallPageBuffer& operator=(const SmallPageBuffer&) = delete;
    SmallPageBuffer(SmallPageBuffer&& o) noexcept
        : data_(std::exchange(o.data_, nullptr)), capacity_(std::exchange(o.capacity_, 0)) {}
    SmallPageBuffer& operator=(SmallPageBuffer&& o) noexcept {
        if (this != &o) {
            release();
            data_ = std::exchange(o.data_, nullptr);
            capacity_ = std::exchange(o.capacity_, 0);
        }
        return *this;
    }
    ~SmallPageBuffer() { release(); }
    unsigned char* data() { return data_; }
    const unsigned char* data() const { return data_; }
    // Room for `n` bytes; what it held is not kept. std::bad_alloc when
    // the memory cannot be mapped.
    void reserve(std::size_t n);
    void release() noexcept;

private:
    unsigned char* data_ = nullptr;
    std::size_t capacity_ = 0;
};

// ---- heaps -------------------------------------------------------------------

// For programs that allocate much (the evaluation run): starts the program
// again, same arguments, with glibc's malloc advising transparent huge pages
// for its heaps (GLIBC_TUNABLES glibc.malloc.hugetlb=1), which glibc reads
// only when a program starts. Fresh 4 KiB pages each cost a page fault,
// and in a virtual machine a costly one: ecCodes' tables alone take ten
// thousand of them; the run took a third fewer page faults so. Returns (and
// the program goes on as it is) when the environment already sets
// glibc.malloc.hugetlb, whatever its value, or the program cannot be
// started again.
void restart_with_huge_page_heaps(char** argv);

// Starts `program` in place of this process with the arguments `argv` and
// glibc's huge-page heaps (as above: GLIBC_TUNABLES gains
// glibc.malloc.hugetlb=1 unless it sets glibc.malloc.hugetlb already).
// Returns only when `program` cannot be started, with errno telling why
// and the environment as it was. For a small program that starts a large
// one: the large one then starts once instead of twice (its hundred
// libraries loaded once).
void exec_with_huge_page_heaps(const char* program, char** argv);

// For a thread that allocates much in small pieces (parsed tables, station
// series): glibc's huge-page heaps (above) cover the main thread's heap
// only. Another thread's heap is a region of its own that grows a page at a
// time, each page a fault. When the process runs with huge-page heaps, this
// advises transparent huge pages for the calling thread's heap and grows it
// once by `reserve` bytes, given back at once, so that the thread's later
// allocations fault in huge pages (called by the threads reading ahead:
// page faults of a bench run 28k -> 17k). Only an advice: where the heap is
// not laid out so (the main heap, another allocator) nothing changes.
void advise_huge_pages_for_thread_heap(std::size_t reserve = std::size_t{48} << 20);

// For a program that makes and lets go of large tables one after another
// (the evaluation run): blocks of 1 MiB and more are mapped on their own
// and handed back to the system when freed, and each heap gives back its
// free top once it passes 4 MiB. glibc otherwise keeps freed large blocks
// in its heap for reuse, where they add to the process's memory whenever
// the next table needs the room in another shape. The bound holds for
// every heap, and every thread that allocated has a heap of its own (up
// to eight per core): the chart and reading threads of a run over a year
// of hourly series leave some ten heaps of 10-25 MiB each, freed but
// kept under the 16 MiB bound this had before, which the later steps'
// peak carried (the 12 monthly files of bench/evaluation_cases.py months12:
// peak 394 -> 350 MB, same wall time; months1, whose threads hold little,
// unchanged).
void limit_retained_memory() noexcept;

// Hands the heap's free memory back to the system. A large table is made
// of many small pieces (its texts); once it is let go, the heap keeps
// their room, and the next large table, which may need it in another
// shape, adds to the process's memory instead of taking its place. Called
// where a step has let go of a large table. Only when at least 256 MiB
// lie free: the pages handed back are faulted in afresh when the heap grows
// again, which for a small run costs more time than its memory is worth.
// No figure recorded.
void release_free_memory() noexcept;

// Hands the free memory of every heap back to the system, however little
// lies free (release_free_memory waits for 256 MiB). For the few points
// of a run where a large step is over and memory matters more than the
// page faults of growing the heaps again: before the first GRIB file is
// read (its tables and its field come on top), before the collocation
// reads the station files back, and before its station charts. The reading
// threads' heaps, and the one of ecCodes' tables, keep tens of MB free in
// pieces between what stays, under each heap's bound (limit_retained_memory).
void release_all_free_memory() noexcept;

}  // namespace zem::memory

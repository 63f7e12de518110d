#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zem/base/memory.hpp"

using namespace zem;

namespace {

// The storage of dataset values (zem::Array in the data layer).
template <class T>
using Array = std::vector<T, memory::DefaultInitAllocator<T>>;

}  // namespace

// Large value blocks freed while blocks are recycled go to the next large
// array they hold, whatever its type; the arrays hold what is written to
// them.
TEST(Memory, LargeBlocksFreedWhileRecyclingGoToTheNextArray) {
    const std::size_t n = (std::size_t{40} << 20) / sizeof(float);
    const memory::RecycleLargeBlocks recycle;
    Array<float> first(n);
    for (std::size_t i = 0; i < n; i += 4096) first[i] = static_cast<float>(i);
    const void* block = first.data();
    Array<float>().swap(first);  // freed: kept
    Array<double> second(n / 2 - 1000);  // a little smaller, another type
    EXPECT_EQ(static_cast<const void*>(second.data()), block);
    std::fill(second.begin(), second.end(), 2.5);
    EXPECT_EQ(second.front(), 2.5);
    EXPECT_EQ(second.back(), 2.5);
    // Made while recycling, a block holds a few more values than asked for.
    Array<float> third(n);
    const void* other = third.data();
    Array<float>().swap(third);
    Array<float> longer(n + n / 10);
    EXPECT_EQ(static_cast<const void*>(longer.data()), other);
    longer.back() = 1.0f;
    EXPECT_EQ(longer.back(), 1.0f);
}

namespace {

// Pages of [p, p + bytes) present in memory.
std::size_t resident_pages(const void* p, std::size_t bytes) {
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto lo = reinterpret_cast<std::uintptr_t>(p) & ~(page - 1);
    const auto hi = reinterpret_cast<std::uintptr_t>(p) + bytes;
    std::vector<unsigned char> in((hi - lo + page - 1) / page);
    if (::mincore(reinterpret_cast<void*>(lo), hi - lo, in.data()) != 0) return 0;
    std::size_t n = 0;
    for (unsigned char c : in) n += c & 1;
    return n;
}

}  // namespace

TEST(Memory, AKeptBlockDroppedIsNotTheNextArray) {
    const std::size_t n = (std::size_t{40} << 20) / sizeof(float);
    const std::size_t pages = n * sizeof(float) / static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const memory::RecycleLargeBlocks recycle;
    recycle.drop_kept_block();  // nothing kept: nothing to do
    Array<float> first(n, 1.0f);
    Array<float>().swap(first);  // kept, its pages written
    recycle.drop_kept_block();
    // A fresh block: its pages are not in memory until written.
    Array<float> second(n);
    EXPECT_LT(resident_pages(second.data(), n * sizeof(float)), pages / 2);
    second.back() = 2.0f;
    EXPECT_EQ(second.back(), 2.0f);
}

namespace {

// Sets GLIBC_TUNABLES (or unsets it) while alive; puts it back after.
class Tunables {
public:
    explicit Tunables(const std::optional<std::string>& value) {
        if (const char* v = std::getenv("GLIBC_TUNABLES")) before_ = v;
        set(value);
    }
    ~Tunables() { set(before_); }
    Tunables(const Tunables&) = delete;
    Tunables& operator=(const Tunables&) = delete;

    static void set(const std::optional<std::string>& value) {
        if (value) {
            ::setenv("GLIBC_TUNABLES", value->c_str(), 1);
        } else {
            ::unsetenv("GLIBC_TUNABLES");
        }
    }

private:
    std::optional<std::string> before_;
};

std::optional<std::string> tunables_now() {
    const char* v = std::getenv("GLIBC_TUNABLES");
    return v ? std::optional<std::string>(v) : std::nullopt;
}

// What printenv, started through exec_with_huge_page_heaps in a child
// process, prints of GLIBC_TUNABLES.
std::string tunables_of_program_started() {
    int out[2];
    if (::pipe(out) != 0) return "no pipe";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::close(out[1]);
        char name[] = "printenv", key[] = "GLIBC_TUNABLES";
        char* argv[] = {name, key, nullptr};
        zem::memory::exec_with_huge_page_heaps("/usr/bin/printenv", argv);
        ::_exit(127);
    }
    ::close(out[1]);
    std::string text;
    char buf[256];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return text;
}

}  // namespace

TEST(Memory, ProgramStartedWithHugePageHeaps) {
    const struct {
        std::optional<std::string> before;
        std::string seen;
    } cases[] = {
        {std::nullopt, "glibc.malloc.hugetlb=1\n"},
        {"glibc.malloc.arena_max=2", "glibc.malloc.arena_max=2:glibc.malloc.hugetlb=1\n"},
        // a choice made already is kept, whatever it is
        {"glibc.malloc.hugetlb=0", "glibc.malloc.hugetlb=0\n"},
        {"glibc.malloc.hugetlb=1:glibc.malloc.arena_max=2", "glibc.malloc.hugetlb=1:glibc.malloc.arena_max=2\n"},
    };
    for (const auto& c : cases) {
        const Tunables set(c.before);
        EXPECT_EQ(tunables_of_program_started(), c.seen) << c.before.value_or("(unset)");
        EXPECT_EQ(tunables_now(), c.before);
    }
}

TEST(Memory, ProgramThatCannotStartLeavesTheEnvironmentAsItWas) {
    char name[] = "missing";
    char* argv[] = {name, nullptr};
    for (const auto& before : {std::optional<std::string>(), std::optional<std::string>("glibc.malloc.arena_max=2")}) {
        const Tunables set(before);
        errno = 0;
        zem::memory::exec_with_huge_page_heaps("/nonexistent/zem-missing-program", argv);
        EXPECT_EQ(errno, ENOENT);
        EXPECT_EQ(tunables_now(), before);
    }
}

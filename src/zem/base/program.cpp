#include "zem/base/program.hpp"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// Set for this file alone by src/zem/base/CMakeLists.txt.
#if !defined(ZEM_VERSION_TEXT) || !defined(ZEM_RELEASE_DATE_TEXT)
#error "the build must define ZEM_VERSION_TEXT and ZEM_RELEASE_DATE_TEXT"
#endif

namespace zem {

std::string version_line(std::string_view name) {
    return std::string(name) + " " + ZEM_VERSION_TEXT + " (" + ZEM_RELEASE_DATE_TEXT + ")";
}

int misuse(std::ostream& err, std::string_view name, std::string_view problem) {
    err << name << ": error: " << problem << "\nTry '" << name << " --help'.\n";
    return 2;
}

bool is_option(std::string_view arg) { return arg.size() > 1 && arg[0] == '-'; }

std::optional<int> read_command_line(int argc, char** argv, std::string_view name, std::string_view help,
                                     std::vector<std::string>& operands, std::ostream& out, std::ostream& err) {
    operands.clear();
    bool options = true;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i] ? argv[i] : "";
        if (options && arg == "--") {
            options = false;
        } else if (options && (arg == "-h" || arg == "--help")) {
            out << help;
            return 0;
        } else if (options && arg == "--version") {
            out << version_line(name) << "\n";
            return 0;
        } else if (options && is_option(arg)) {
            return misuse(err, name, "unknown option '" + std::string(arg) + "'");
        } else {
            operands.emplace_back(arg);
        }
    }
    return std::nullopt;
}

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

std::string detail::program_beside(const std::string& name, const std::string& self, const char* argv0,
                                   const char* path) {
    namespace fs = std::filesystem;
    fs::path dir;
    const std::string_view arg = argv0 ? argv0 : "";
    if (!self.empty()) {
        dir = fs::path(self).parent_path();
    } else if (arg.find('/') != std::string_view::npos) {
        dir = fs::path(arg).parent_path();
    } else if (!arg.empty() && path != nullptr) {
        // The first folder of PATH holding it, as the shell looked it up (an
        // empty entry: the current folder).
        std::string_view rest = path;
        for (;;) {
            const std::size_t colon = rest.find(':');
            const fs::path folder(colon == std::string_view::npos ? rest : rest.substr(0, colon));
            const fs::path at = folder.empty() ? fs::path(".") : folder;
            if (::access((at / arg).c_str(), X_OK) == 0) {
                dir = at;
                break;
            }
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    if (dir.empty()) return "";
    return (dir / name).string();
}

std::string program_beside(const std::string& name, const char* argv0) {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return detail::program_beside(name, ec ? std::string() : self.string(), argv0, std::getenv("PATH"));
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
    ::mallopt(M_TRIM_THRESHOLD, 16 << 20);
}

void release_free_memory() noexcept {
    if (::mallinfo2().fordblks >= kReleaseFreeBytes) ::malloc_trim(0);
}

}  // namespace zem

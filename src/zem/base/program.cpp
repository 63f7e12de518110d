#include "zem/base/program.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace zem {

void restart_with_huge_page_heaps(char** argv) {
    const char* set = std::getenv("GLIBC_TUNABLES");
    const std::string before = set ? set : "";
    if (before.find("glibc.malloc.hugetlb") != std::string::npos) return;
    const std::string tunables = (before.empty() ? "" : before + ":") + "glibc.malloc.hugetlb=1";
    if (::setenv("GLIBC_TUNABLES", tunables.c_str(), 1) != 0) return;
    ::execv("/proc/self/exe", argv);
    // not started again: the environment as it was
    if (set) {
        ::setenv("GLIBC_TUNABLES", before.c_str(), 1);
    } else {
        ::unsetenv("GLIBC_TUNABLES");
    }
}

}  // namespace zem

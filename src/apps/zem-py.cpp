// zem-py CONFIG.json: one evaluation run. This program only starts the
// evaluation driver, zem-py-run beside it, with glibc's malloc advising
// huge pages for its heaps. glibc reads that setting only when a program
// starts, and the driver loads close to a hundred libraries: set here, by a
// program that loads only the C and C++ runtimes, the driver starts once
// instead of starting again to set it itself.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "zem/base/memory.hpp"
#include "zem/base/program.hpp"

int main(int argc, char** argv) {
    zem::open_standard_descriptors();
    const std::string driver = zem::program_beside("zem-py-run", argc > 0 ? argv[0] : nullptr);
    if (driver.empty()) {
        std::fprintf(stderr,
                     "zem-py: error: cannot find the evaluation driver zem-py-run: the folder of zem-py is unknown\n");
        return 1;
    }
    zem::memory::exec_with_huge_page_heaps(driver.c_str(), argv);
    std::fprintf(stderr, "zem-py: error: cannot start the evaluation driver %s: %s\n", driver.c_str(),
                 std::strerror(errno));
    return 1;
}

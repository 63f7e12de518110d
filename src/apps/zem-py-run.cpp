// The evaluation driver: zem-py-run CONFIG.json runs one evaluation. Users
// start it as zem-py, which starts this program with huge-page heaps set;
// started directly, it starts itself again with them.
#include <unistd.h>

#include <cstdio>

#include "zem/base/interrupts.hpp"
#include "zem/base/memory.hpp"
#include "zem/base/program.hpp"
#include "zem/evaluation/driver.hpp"

int main(int argc, char** argv) {
    zem::open_standard_descriptors();
    zem::memory::restart_with_huge_page_heaps(argv);
    // Standard output line by line also when it is no terminal (a batch
    // job's file or pipe), so that its lines and the log's on standard
    // error keep their order where both go to one place.
    if (!::isatty(STDOUT_FILENO)) std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    zem::memory::limit_retained_memory();
    zem::interrupts::watch();
    return zem::run_program(zem::driver::run_zem_py, argc, argv);
}

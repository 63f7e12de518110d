// The evaluation driver: zem-py-run CONFIG.json runs one evaluation. Users
// start it as zem-py, which starts this program with huge-page heaps set;
// started directly, it starts itself again with them.
#include "zem/base/interrupts.hpp"
#include "zem/base/memory.hpp"
#include "zem/base/program.hpp"
#include "zem/evaluation/driver.hpp"

int main(int argc, char** argv) {
    zem::memory::restart_with_huge_page_heaps(argv);
    zem::memory::limit_retained_memory();
    zem::interrupts::watch();
    return zem::run_program(zem::driver::run_zem_py, argc, argv);
}

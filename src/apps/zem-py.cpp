// The evaluation driver: zem-py CONFIG.json runs one evaluation.
#include "zem/base/program.hpp"
#include "zem/driver.hpp"

int main(int argc, char** argv) {
    zem::restart_with_huge_page_heaps(argv);
    return zem::run_program(zem::driver::run_zem_py, argc, argv);
}

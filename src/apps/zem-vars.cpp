// The variable query tool: search, list, describe and validate variables.
#include "zem/base/interrupts.hpp"
#include "zem/base/program.hpp"
#include "zem/catalogue/zem_vars.hpp"

int main(int argc, char** argv) {
    zem::open_standard_descriptors();
    zem::interrupts::watch();
    return zem::run_program(zem::zem_vars::run_zem_vars, argc, argv);
}

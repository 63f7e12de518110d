// Self-test of the parameter tables: reads the tool home's parameter
// database and HAMM7 table and prints what it found.
#include "zem/base/interrupts.hpp"
#include "zem/base/program.hpp"
#include "zem/catalogue/param_tables.hpp"

int main(int argc, char** argv) {
    zem::open_standard_descriptors();
    zem::interrupts::watch();
    return zem::run_program(zem::param_tables::run_param_tables, argc, argv);
}

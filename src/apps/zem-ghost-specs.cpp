// Generates the GHOST network tables of a tool home (first argument, or
// ~/zem) from the GHOST software's standards file.
#include "zem/base/interrupts.hpp"
#include "zem/base/program.hpp"
#include "zem/catalogue/ghost_specs.hpp"

int main(int argc, char** argv) {
    zem::open_standard_descriptors();
    zem::interrupts::watch();
    return zem::run_program(zem::ghost_specs::run_ghost_specs, argc, argv);
}

// Self-test of the variable catalogue: builds it on the user's tool home and
// prints its sources, a few resolutions, mappings and an "ozone" search.
#include "zem/base/interrupts.hpp"
#include "zem/base/program.hpp"
#include "zem/catalogue/var_crosswalk.hpp"

int main(int argc, char** argv) {
    zem::open_standard_descriptors();
    zem::interrupts::watch();
    return zem::run_program(zem::var_crosswalk::run_var_crosswalk, argc, argv);
}

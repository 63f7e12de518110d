// The variable registry tool: lists the configured variables and groups,
// exports a selection for bash and writes archive request files.
#include "zem/base/interrupts.hpp"
#include "zem/base/program.hpp"
#include "zem/catalogue/var_registry.hpp"

int main(int argc, char** argv) {
    zem::open_standard_descriptors();
    zem::interrupts::watch();
    return zem::run_program(zem::var_registry::run_var_registry, argc, argv);
}

// The workflow launcher: prepares archive requests and the environment, then
// starts the tool home's shell workflow (bin/zem-workflow) with bash.
#include "zem/base/interrupts.hpp"
#include "zem/base/program.hpp"
#include "zem/tools/zem_wrapper.hpp"

int main(int argc, char** argv) {
    zem::open_standard_descriptors();
    zem::interrupts::watch();
    return zem::run_program(zem::zem_wrapper::run_zem, argc, argv);
}

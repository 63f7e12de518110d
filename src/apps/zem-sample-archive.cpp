// Writes a small synthetic evaluation archive and its run configuration.
#include "zem/base/interrupts.hpp"
#include "zem/base/program.hpp"
#include "zem/evaluation/sample_archive.hpp"

int main(int argc, char** argv) {
    zem::open_standard_descriptors();
    zem::interrupts::watch();
    return zem::run_program(zem::sample_archive::run_zem_sample_archive, argc, argv);
}

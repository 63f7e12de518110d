// Builds a station file from an observation archive.
#include "zem/base/interrupts.hpp"
#include "zem/base/program.hpp"
#include "zem/tools/gather_stations.hpp"

int main(int argc, char** argv) {
    zem::open_standard_descriptors();
    zem::interrupts::watch();
    return zem::run_program(zem::gather_stations::run_gather_stations, argc, argv);
}

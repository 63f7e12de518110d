// The evaluation driver: zem-py CONFIG.json runs one evaluation.
#include "zem/base/program.hpp"
#include "zem/driver.hpp"

int main(int argc, char** argv) { return zem::run_program(zem::driver::run_zem_py, argc, argv); }

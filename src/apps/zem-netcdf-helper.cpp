// Reads one file through netCDF-C on behalf of zem's programs, so that a
// damaged file that crashes netCDF-C or HDF5 costs that file only (see
// read_raw_netcdf_c_isolated). Not meant to be run by hand.
#include "zem/base/program.hpp"
#include "zem/data/netcdf/netcdf_raw.hpp"

int main(int argc, char** argv) {
    zem::open_standard_descriptors();
    return zem::detail::run_netcdf_helper(argc, argv);
}

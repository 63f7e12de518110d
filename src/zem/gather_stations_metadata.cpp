// zem-gather-stations: station metadata of CSV and NetCDF files, merging
// and enrichment.
#include "zem/base/errors.hpp"
#include "zem/gather_stations.hpp"

namespace zem::gather_stations {

// Throws without opening a file, so a caller gets an exception and never an empty table to mistake
// for a file without stations.
StationTable gather_stations_from_csv(const std::string&) {
    throw NotImplementedError("gather_stations_from_csv is not available yet");
}

StationTable gather_stations_from_netcdf(const std::string&) {
    throw NotImplementedError("gather_stations_from_netcdf is not available yet");
}

// An empty vector throws too, rather than giving an empty table.
StationTable merge_station_metadata(const std::vector<StationTable>&) {
    throw NotImplementedError("merge_station_metadata is not available yet");
}

StationTable enrich_with_metadata(const StationTable&, const std::string&) {
    throw NotImplementedError("enrich_with_metadata is not available yet");
}

}  // namespace zem::gather_stations

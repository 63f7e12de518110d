// zem-gather-stations: urban/rural and region filters, and the station file.
#include "zem/base/errors.hpp"
#include "zem/gather_stations.hpp"

namespace zem::gather_stations {

// Throws for every input, an empty table included; the parameters stay unnamed because the body
// reads none of them.
StationTable filter_stations_by_type(const StationTable&, const std::string&, double) {
    throw NotImplementedError("filter_stations_by_type is not available yet");
}

StationTable filter_stations_by_region(const StationTable&, const std::string&) {
    throw NotImplementedError("filter_stations_by_region is not available yet");
}

// Throws before any file is opened or created, so a caller must not count on output.
void write_station_file(const StationTable&, const std::string&) {
    throw NotImplementedError("write_station_file is not available yet");
}

}  // namespace zem::gather_stations

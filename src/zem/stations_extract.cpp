// Station lists and series extraction.
#include "zem/base/errors.hpp"
#include "zem/stations.hpp"

namespace zem::stations {

// Each function here throws NotImplementedError with its own name in the message. The parameters
// are unnamed, so no argument is looked at first and the outcome is the same for any input.
StationPair read_station_data(const read_station_data_args&) {
    throw NotImplementedError("read_station_data is not built yet");
}
// No file is opened, so a wrong path and a good one raise the same error.
StationCoords read_stations_from_csv(const std::string&, bool) {
    throw NotImplementedError("read_stations_from_csv is not built yet");
}
StationCoords read_stations_from_txt(const std::string&, const std::string&, const std::string&,
                                     const std::string&, bool) {
    throw NotImplementedError("read_stations_from_txt is not built yet");
}
StationCoords get_station_coords_from_obs(const get_station_coords_from_obs_args&) {
    throw NotImplementedError("get_station_coords_from_obs is not built yet");
}
StationPair extract_station_values(const extract_station_values_args&) {
    throw NotImplementedError("extract_station_values is not built yet");
}
// The exception is not the same as an empty optional: a caller that tests only for none does not
// catch this case.
std::optional<ObsStationSeries> extract_station_timeseries(const extract_station_timeseries_args&) {
    throw NotImplementedError("extract_station_timeseries is not built yet");
}
std::optional<Table> extract_gridded_timeseries(const extract_gridded_timeseries_args&) {
    throw NotImplementedError("extract_gridded_timeseries is not built yet");
}
std::string infer_time_frequency_from_datasets(const DatasetList&, const std::string&, bool) {
    throw NotImplementedError("infer_time_frequency_from_datasets is not built yet");
}
// As with the series functions, none is not returned here.
std::optional<std::size_t> _find_station_index(const _find_station_index_args&) {
    throw NotImplementedError("_find_station_index is not built yet");
}

}  // namespace zem::stations

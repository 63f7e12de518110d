#pragma once
// Pieces shared by the units of zem::stations.
#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "zem/stations/stations.hpp"
#include "zem/support/style.hpp"

namespace zem::stations::detail {

bool& spatial_flag();
bool& temporal_flag();
testing::Callees& callees();

// --- shared by the station step, the station files and the collocation ---

// A piece of a file name must stay one piece: ValueError when it holds "/"
// (another folder) or a NUL (a cut name).
void check_piece(std::string_view what, std::string_view piece);
// A date as the step's file names give it ("%Y%m%d").
std::string yyyymmdd(const Timestamp& t);
// The base joined with a suffix piece; an empty suffix leaves the base as it is.
std::string join_base(const std::string& base, const std::string& suffix);
// The station maps and the series chart drawn from a file (or the test's
// stand-in); the table the chart read is released after each.
void call_location_map(const testing::LocationMapCall& c);
void call_value_map(const testing::ValueMapCall& c);
void call_time_series_plot(const testing::TimeSeriesPlotCall& c);

// "S" and the position, three digits at least: the id of a station without one.
std::string station_fallback_id(std::size_t position);
// Null or NaN.
bool missing_id(const Value& v);
// "mod", "mod_tavg" or "mod_ver0d".
bool is_model_type(std::string_view data_type);
// One element (flat position) of a variable as a dynamic value: numbers,
// texts (null when missing), times as their text.
Value value_at(const Variable& v, std::size_t i);
// Texts unchanged, other values in their text form.
std::string id_text(const Value& v);

// The region test of the station lists (the loaders' shared one);
// ValueError unless exactly four bounds.
style::RegionBox region_box(const std::vector<double>& bounds);

// The station-id texts and coordinates of one observation dataset, read
// once and used for every station. prepare() throws when the ids cannot be
// read; coordinates that cannot take part in the distance arithmetic (texts
// where numbers belong) are kept as their failure, which find() throws for
// every station its id does not place.
struct StationIndex {
    enum class CoordShape { vectors, scalars, other };
    const Dataset* dataset = nullptr;
    std::string lat_field, lon_field;
    std::optional<std::string> id_field;
    bool id_one_dim = false;
    std::vector<std::string> id_texts;
    std::unordered_map<std::string, std::size_t> id_first;
    bool has_coords = false;
    CoordShape coord_shape = CoordShape::other;
    std::vector<double> lats, lons;
    std::exception_ptr coord_failure;

    void prepare(const Dataset& ds, const std::string& lat_field, const std::string& lon_field);
    std::optional<std::size_t> find(const Value& sid, const std::string& sid_str, double lat, double lon,
                                    double station_radius, const Value& first_site_id, bool debug) const;
};

}  // namespace zem::stations::detail

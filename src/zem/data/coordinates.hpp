#pragma once
// The coordinates of a gridded field: which of its dimensions hold the
// latitude, the longitude and the vertical level, and what the levels are
// (pressures in hPa or Pa, or model level numbers), recognised from the
// names of the dimensions and the CF attributes of their coordinate
// variables (standard_name, axis, units, positive). Every step that reads a
// model field (the station series, the matched records, the maps and
// sections, the time mean) reads a field's coordinates through this one
// rule, so that a file is read the same way by all of them.
//
// A dimension is
// - latitude: named lat, latitude, Latitude, LATITUDE, or its coordinate has
//   standard_name "latitude", units degrees_north (degree_north, degrees_N,
//   degree_N, degreesN, degreeN) or axis "Y" (when its units are no length);
// - longitude: named lon, longitude, Longitude, LONGITUDE, or standard_name
//   "longitude", units degrees_east (and its variants) or axis "X" (when its
//   units are no length);
// - the level: named plev, level, lev, pressure, pressure_level,
//   isobaricInhPa, isobaricInPa, hybrid, hybridLayer, mlev, ml,
//   model_level, height, z, or its coordinate has a standard_name of
//   pressure ("air_pressure"), of height ("height") or of model levels
//   ("model_level_number", "atmosphere_hybrid_sigma_pressure_coordinate",
//   "atmosphere_hybrid_height_coordinate", "atmosphere_sigma_coordinate"),
//   axis "Z", a `positive` attribute or a pressure unit (Pa, hPa, mbar,
//   ...); a coordinate in units of length (m, km) only as a height above
//   the ground: `positive` "up", or without `positive` standard_name
//   "height" or the name height or z (else it is a map projection's x or
//   y, or a depth).
// The attributes decide before the name; the first dimension of the field
// that qualifies takes each role.
//
// The near-surface level is found from what the file says of its level
// (surface_position): a pressure (by its unit or standard_name) is highest
// at the ground, so its largest value; else `positive` "up" (model levels
// numbered from the ground, heights) puts the surface at the smallest
// value and `positive` "down" at the largest; without `positive`, a height
// (in units of length, by standard_name or by name) counts upwards, so its
// smallest value, and pressures by their name and model levels by their
// name or standard_name are numbered from the top (the largest value, the
// last model level). A level that says none of these is taken the same
// way, and surface_guessed says so for the run's log. Every step that
// reads the surface (GRIB files as they are read included) takes this
// level.
#include <optional>
#include <span>
#include <string>

#include "zem/data/dataset.hpp"

namespace zem::data {

enum class CoordinateRole { none, latitude, longitude, level };

struct FieldCoordinates {
    std::string lat;    // the field's latitude dimension; empty: none found
    std::string lon;    // its longitude dimension; empty: none found
    std::string level;  // its vertical dimension; empty: none
    // Of the level: model level numbers rather than pressures, and
    // pressures stored in Pa rather than hPa. A pressure unit decides;
    // without one, standard_name, `positive` "up" (a level that counts
    // upwards holds no pressures), the name and the size of the values
    // (above 10000: Pa; `lev` below 200: model levels).
    bool model_levels = false;
    bool pressure_in_pa = false;
    // Which end of the level is the surface: its smallest value (a level
    // that counts upwards, `positive` "up") rather than its largest.
    bool surface_smallest = false;
    // Whether the file says which way the level counts: a pressure unit or
    // standard_name, a `positive` attribute, or a pressure or model-level
    // name or standard_name. Without it the largest value is taken.
    bool direction_known = true;
    // Of a height above the ground in units of length (a level counting
    // upwards): that unit ("m", "km"); empty for any other level.
    std::string height_units;
};

// What the dimension `dim` of `ds` holds, by its name and the attributes of
// its coordinate variable (a variable of that name along `dim` alone).
CoordinateRole coordinate_role(const Dataset& ds, const std::string& dim);
// The same for a coordinate of that name with those attributes (none: no
// attributes), wherever it lies.
CoordinateRole coordinate_role(const std::string& name, const Value* attrs);

// The coordinates of the field `field` of `ds`.
FieldCoordinates field_coordinates(const Dataset& ds, const Variable& field);

// The variables that hold the places of a station network's stations: a
// latitude and a longitude per station (along the station, record or time
// dimension of its file, or one number each for a file of one station),
// found by the same rule as a field's coordinates, applied to the
// variables' own names and attributes. Each role is the variable the
// network's variable mapping declares (`lat_declared`, `lon_declared`;
// empty: none) when `ds` holds it, else the first variable, its
// coordinates before its data variables, that the rule recognises. Empty
// where none is found.
struct StationCoordinates {
    std::string lat;
    std::string lon;
};
StationCoordinates station_coordinates(const Dataset& ds, const std::string& lat_declared = {},
                                       const std::string& lon_declared = {});

// For messages about stations whose places are not found: "no latitude of
// the stations (<recognised_as>)", "... and no longitude of the stations
// (...)"; empty when both are found.
std::string missing_station_places(const StationCoordinates& coordinates);

// The level kind of the dimension `dim` of `ds` read as a level (as
// field_coordinates gives it): model levels, and pressures in Pa.
FieldCoordinates level_kind(const Dataset& ds, const std::string& dim);

// The position of the near-surface level among `levels`, the values along
// a level of kind `kind` (level_kind): the smallest with
// kind.surface_smallest, else the largest; the first of equal ones. Values
// that are not finite are passed over; when none is, the last position
// (the first with surface_smallest). ValueError when `levels` is empty.
std::size_t surface_position(const FieldCoordinates& kind, std::span<const double> levels);

// The same along the level dimension `dim` of `ds`: the values of its
// coordinate, else its positions.
std::size_t surface_position(const Dataset& ds, const std::string& dim);

// The factor that puts the values of a level of kind `kind` (level_kind)
// in one unit whatever unit a file stores them in: pressures in hPa,
// heights above the ground in metres, any other level as it is. Two files
// or experiments are on the same level where their values times their
// factors are one grid line.
double level_unit_factor(const FieldCoordinates& kind);

// When the level dimension `dim` of `ds` does not say which way it counts
// (level_kind's direction_known): the sentence that says which level is
// taken as the surface ("the level 'lev' says neither ...: its largest
// value, 3, is taken as the surface"). None when it says.
std::optional<std::string> surface_guessed(const Dataset& ds, const std::string& dim);

// For messages: the names and attributes by which a dimension takes the
// role ("lat, latitude, Latitude or LATITUDE, or a coordinate with
// standard_name 'latitude', units 'degrees_north' or axis 'Y'").
std::string recognised_as(CoordinateRole role);

// For messages about a dimension `dim` of `ds` that takes no role: what
// keeps it from being a level ("its units 'm' are a length and its
// 'positive' is 'down', not 'up': a depth, ..."; without attributes that
// say otherwise, "a level is <recognised_as>").
std::string why_no_level(const Dataset& ds, const std::string& dim);

// For messages about a field without a latitude or a longitude: "no
// latitude dimension (<recognised_as>)", "... and no longitude dimension
// (...)"; empty when it has both.
std::string missing_horizontal(const FieldCoordinates& coordinates);

}  // namespace zem::data

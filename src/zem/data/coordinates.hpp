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
//   model_level, or its coordinate has a standard_name of pressure
//   ("air_pressure") or of model levels ("model_level_number",
//   "atmosphere_hybrid_sigma_pressure_coordinate",
//   "atmosphere_hybrid_height_coordinate", "atmosphere_sigma_coordinate"),
//   axis "Z", a `positive` attribute or a pressure unit (Pa, hPa, mbar, ...)
//   while its units are no length (heights are not read as levels).
// The attributes decide before the name; the first dimension of the field
// that qualifies takes each role.
#include <optional>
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
    // without one, standard_name, the name and the size of the values
    // (above 10000: Pa; `lev` below 200: model levels).
    bool model_levels = false;
    bool pressure_in_pa = false;
};

// What the dimension `dim` of `ds` holds, by its name and the attributes of
// its coordinate variable (a variable of that name along `dim` alone).
CoordinateRole coordinate_role(const Dataset& ds, const std::string& dim);
// The same for a coordinate of that name with those attributes (none: no
// attributes), wherever it lies.
CoordinateRole coordinate_role(const std::string& name, const Value* attrs);

// The coordinates of the field `field` of `ds`.
FieldCoordinates field_coordinates(const Dataset& ds, const Variable& field);

// The level kind of the dimension `dim` of `ds` read as a level (as
// field_coordinates gives it): model levels, and pressures in Pa.
FieldCoordinates level_kind(const Dataset& ds, const std::string& dim);

// For messages: the names and attributes by which a dimension takes the
// role ("lat, latitude, Latitude or LATITUDE, or a coordinate with
// standard_name 'latitude', units 'degrees_north' or axis 'Y'").
std::string recognised_as(CoordinateRole role);

// For messages about a field without a latitude or a longitude: "no
// latitude dimension (<recognised_as>)", "... and no longitude dimension
// (...)"; empty when it has both.
std::string missing_horizontal(const FieldCoordinates& coordinates);

}  // namespace zem::data

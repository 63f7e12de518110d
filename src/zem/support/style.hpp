#pragma once
// zem::style: variable mappings per data type, variable strings, unit
// conversion, regions and small plot helpers shared by the loaders, the
// station extraction and the charts.
//
// Everything here that the loaders call from their worker threads
// (get_var_crosswalk, resolve_variable, resolve_variable_ver0d) is
// thread-safe: the built-in tables are immutable after their first use.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "zem/base/config.hpp"
#include "zem/data/dataset.hpp"
#include "zem/data/table.hpp"
#include "zem/plot/figure.hpp"

namespace zem::style {

// ---------------------------------------------------------------------------
// Variable mapping
//
// A mapping is a Value object that always holds these keys, in this order:
//   mapped_name, variable  text or null (null when no variable was asked for)
//   unit                   text: the target unit when the variable string
//                          names one, else the source's native unit
//   unit_model, unit_obs   text or null: native unit of model / observation data
//   unit_to                text or null: target unit of the variable string
//   levels                 "sfc", "ml", "pl" or "unknown"
//   coords                 {"time", "lat", "lon", "lev"}: coordinate names
//   time_format, time_units, calendar   text or null (CSV networks)
//   variables              {file column: [mapped_name, unit]} (CSV networks)
//   obs_var                text or null
//   obs_fac                number
//
// Model types ("mod", "model", "mod_tavg", "mod_ver0d", any letter case):
// `variable` = `mapped_name` = the model variable of the variable string, or
// the plain name. Observation networks: `mapped_name` is the user's name and
// `variable` the name the network's files use. Types are compared in lower
// case, "ghost_" counts as "ghost-", and a type that begins with a network's
// name uses that network ("ebas_daily" -> "ebas"). An unknown type or
// variable gives a fallback mapping (name unchanged, units "unknown") and a
// warning, never an error. A target unit of "n/a", "none" or "-" counts as
// no target.

struct get_var_crosswalk_args {
    std::optional<std::string> data_type = std::nullopt;
    std::optional<std::string> variable = std::nullopt;    // plain name or full variable string
    std::optional<std::string> region = std::nullopt;      // accepted; the tables do not depend on it
    std::optional<std::string> model_name = std::nullopt;  // accepted; one table serves every model
};
Value get_var_crosswalk(const get_var_crosswalk_args& args = {});

struct resolve_variable_args {
    std::optional<std::string> data_type = std::nullopt;
    std::optional<std::string> region = std::nullopt;
    std::optional<std::string> variable = std::nullopt;
};
Value resolve_variable(const resolve_variable_args& args = {});

// (name of the variable in a column-model station file, its unit). The name
// is the model variable of the variable string (the plain name otherwise);
// the unit comes from the model table, "unknown" when the variable is not in it.
std::pair<std::string, std::string> resolve_variable_ver0d(const std::optional<std::string>& data_type,
                                                           const std::string& variable);

// The unit a source's values are in, as a mapping gives it for a data type:
// model types read `unit_model`, other types `unit_obs`, both falling back
// to `unit` unless that is the mapping's target unit (`unit_to`, the last
// part of a variable string), which says what to convert to, never what a
// source holds. Empty when the mapping has no unit (null, empty or
// "unknown"); a unit that is not a text is a TypeError.
std::string get_unit_from_mapping(const Value& mapping, const std::string& data_type);

// ---------------------------------------------------------------------------
// Variable strings: "user_var|model_var[,op,val]|obs_var[,op,val][|unit_to[,unitFAC]]"

// The user variable of a variable string; a plain name comes back unchanged
// (no trimming, no case change). When the user field is empty, the model and
// then the observation variable stand in; never throws.
std::string extract_var_from_spec(const std::string& spec);

// Object with "user_var", "model_var", "obs_var", "target_unit", "model_op",
// "model_fac", "obs_op", "obs_fac", "unit_fac". A plain name fills the three
// variable names with itself. Fields are trimmed; an empty or missing field
// is null, a missing factor 1.0. A malformed string (more than four fields,
// an operator without a value, a factor that is not a number) is a ValueError.
Value parse_variable_spec_extended(const std::string& spec);

// ---------------------------------------------------------------------------
// Units

// Reference conditions of the mixing-ratio <-> mass-concentration
// conversions: 20 °C and 1013.25 hPa.
inline constexpr double STANDARD_TEMPERATURE_K = 293.15;
inline constexpr double STANDARD_PRESSURE_PA = 101325.0;
inline constexpr double GAS_CONSTANT = 8.314462618;   // J mol-1 K-1
inline constexpr double MOLAR_MASS_DRY_AIR = 28.9647;  // g mol-1

// Molar mass in g/mol of the species a variable name or variable string
// stands for ("O3", "go3", "sconco3", "O3|go3|O3|ppb", "O3_obs"); none when
// the species is not known.
std::optional<double> species_molar_mass(const std::string& variable);

// Converts `values` from `unit_from` to `unit_to`, one result per value, in
// order (NaN stays NaN).
//  1. An empty target returns the values unchanged.
//  2. Otherwise the values are multiplied by config["unit_fac"] when the
//     configuration holds one.
//  3. "unknown" or empty on either side, or equal units: nothing more.
//  4. Physical conversions through UDUNITS-2 (factors and offsets: K <-> degC,
//     "°C", "celsius", "c"; Pa <-> hPa; kg/kg <-> ug/kg; ...). Mole ratios
//     <-> mass ratios <-> mass concentrations go through the species' molar
//     mass and the reference conditions above. What a unit measures is read
//     from the unit: the identifiers UDUNITS-2 reads in it and the power
//     each is raised to, whatever separates them ("kg kg-1", "kg.kg-1",
//     "kg/(kg)" and "ug/kg" are mass ratios; "mol/mol", "nmol.mol-1",
//     "nmole/mole" mole ratios, as are ppm, ppb and ppt, which count
//     molecules; a mass per volume a mass concentration; "1" or "1e-9" a
//     plain number). An identifier UDUNITS-2 does not read as written is
//     read with its capitals changed when exactly one unit comes of that
//     ("UG/M3" is ug/m3, "Mol/mol" mol/mol, "PPB" ppb; "MG/M3", mg or Mg,
//     is not read).
//  5. Two real units that cannot convert: ValueError
//     "Cannot convert units from 'X' to 'Y' for <variable>".
// A unit as the model loader labels a field it transformed, a unit followed
// by the operation ("kg kg**-1*1e+09", "K-273.15", see readable_unit), is
// read as that unit: the operation records what var_spec did to the values,
// which no conversion undoes ("kg kg**-1*3" to "ug/m3" converts the values,
// three times the file's, from kg/kg).
std::vector<double> convert_units(std::span<const double> values, const std::string& unit_from,
                                  const std::string& unit_to, const std::string& variable,
                                  const Value* config = nullptr);
inline std::vector<double> convert_units(const std::vector<double>& values, const std::string& unit_from,
                                         const std::string& unit_to, const std::string& variable,
                                         const Value* config = nullptr) {
    return convert_units(std::span<const double>(values), unit_from, unit_to, variable, config);
}
// The same for a table column: an unchanged copy for an empty target, else
// a float64 column (TypeError for text and time columns).
Column convert_units(const Column& values, const std::string& unit_from, const std::string& unit_to,
                     const std::string& variable, const Value* config = nullptr);

// The same for a dataset variable: same dimensions and attributes, float64
// values; after a real conversion its "units" attribute names `unit_to`.
Variable convert_units(const Variable& values, const std::string& unit_from, const std::string& unit_to,
                       const std::string& variable, const Value* config = nullptr);

// Whether a target unit (the configuration's "unit_to") asks for no unit
// conversion: null, or a text that is "n/a", "none" or "-" in any letter
// case. The values then keep the unit they carry.
bool no_unit_conversion(const Value& unit_to);

// Whether convert_units reads `unit`: a unit UDUNITS-2 reads (capitals
// changed where only one unit comes of that, see convert_units), or such a
// unit followed by the operation the model loader appends to the unit of a
// field it transformed ("*", "/", "+" or "-" and a number: "kg kg**-1*1e+09";
// "-" only before a number with a point or an exponent, so that "kg m-2" is
// a power). Empty and "unknown" are not.
bool readable_unit(const std::string& unit);

// Why readable_unit refuses `unit`, for a message: "whose capitals can be
// read as 'mg' or as 'Mg'", else "which is not a unit zem reads".
std::string unread_unit(const std::string& unit);

// Whether `unit` is a unit followed by the operation the model loader
// appends to the unit of a field it transformed ("kg kg**-1*1e+09").
bool relabelled_by_operation(const std::string& unit);

// The unit the values of such a label were in before the operation
// ("ppb" of "ppb*3"): the unit they are converted from, and the unit a
// target taken from them names. Any other text as it stands (blanks
// around it aside).
std::string unit_before_operation(const std::string& unit);

// The operation of a loader's label ("*6.025e+08" of "kg kg**-1*6.025e+08")
// when it is taken as the user's own conversion of the values into
// `compared`, the unit they are compared in: the unit before the operation
// converts into `compared`, and that conversion would change the values
// (kg/kg into ug/m3, not ppb into nmol mol-1). Such values are compared as
// the operation leaves them, never converted on top of it. None for any
// other unit, for a label whose unit before the operation is `compared` (the
// operation is then a change of the values in that unit), for one that no
// conversion takes into `compared` (which the collocation refuses), and for
// an empty or "unknown" `compared`.
std::optional<std::string> operation_as_conversion(const std::string& unit, const std::string& compared,
                                                   const std::string& variable);

// The model loader's label of a field that had no unit ("unknown*1e+09")
// with `base` (the catalogue's unit) in its place: "kg/kg*1e+09". Any
// other text, or an empty or "unknown" base, gives `unit` as it is.
std::string label_on_unit(const std::string& unit, const std::string& base);

// A units label that says the values are a ratio without saying whether
// by mass or by mole: a unit UDUNITS-2 reads as a plain number ("1",
// "1e-9", "10^-9", "%", "percent"), "fraction" or "dimensionless". Gives
// the ratio one value of the label stands for (1e-9 for "1e-9", 0.01 for
// "%"); none for any other text ("ppb" and "mol mol-1" say mole,
// "kg kg-1" and "kg.kg-1" mass).
std::optional<double> dimensionless_scale(const std::string& label);

// The unit a values' label stands for. A dimensionless label (see
// dimensionless_scale), also as the model loader labels such a field it
// transformed ("1*3"), becomes the ratio it names: "kg/kg" or "mol/mol",
// after the scale of one value where the label has one ("1e-09 kg/kg" for
// "1e-9"), and followed by the loader's operation ("kg/kg*3"). Whether by
// mass or by mole is
// taken from `standard_name` (mass_fraction_of_... or mole_fraction_of_...)
// where it says, else from `catalogue` where that is a mass or mole ratio.
// A quantity that `catalogue` (the unit of the source's type), or where
// that gives none `quantity` (the catalogue's unit of the quantity for the
// model type), gives in a plain number is no ratio: its dimensionless label
// stays that plain number ("dimensionless" and "fraction" written "1").
// Any other label comes back as it is. `kind_from` is empty but for a
// ratio. ValueError naming the label when nothing decides.
struct RatioUnit {
    std::string unit;
    std::string kind_from;  // what decided the kind: empty, "standard_name '...'" or "the catalogue's unit '...'"
};
RatioUnit ratio_unit(const std::string& label, const std::string& standard_name, const std::string& catalogue,
                     const std::string& quantity = "");

// Whether convert_units converts values in `unit_from` to `unit_to` for
// `variable` (equal texts do; empty or "unknown" on either side does not).
bool convertible_units(const std::string& unit_from, const std::string& unit_to, const std::string& variable);

// Whether two unit texts name the same unit: the same text (blanks around
// it aside), or two spellings that UDUNITS-2 reads as one unit of one kind
// ("kg/kg" and "kg kg**-1", "ppb" and "nmol mol-1"; never a mole ratio and
// a mass ratio, which are both plain numbers to UDUNITS). A loader's label
// ("ppb*3", see relabelled_by_operation) matches only a label of the same
// operation on the same unit, never a unit its whole text would read as.
// A text UDUNITS cannot read matches only itself.
bool same_unit(const std::string& a, const std::string& b);

// The unit of values drawn or tabled together (on one axis, one colour
// scale, one column of differences) from sources each in its own unit:
// that unit where every source names one and all name the same
// (same_unit), the first's spelling; else none (empty), for a label that
// names no unit rather than one that is wrong for some of the values. An
// empty list has none.
std::string shared_unit(const std::vector<std::string>& units);

// How the charts drawn from a source's own station series put its values
// into the unit the run compares in, by the source's rule (the
// observations' obs_fac and conversion): `convert` takes values in
// `unit_from` and gives them in `unit` (an empty `unit`: in their own,
// scaled alike). Without `convert` the series are drawn as they are held.
struct SeriesInUnit {
    std::string unit;
    std::function<std::vector<double>(const std::vector<double>& values, const std::string& unit_from)> convert;
};

struct validate_collocation_units_args {
    const Table& station_data;  // the collocated table
    const Value* config = nullptr;
    std::string variable;
    std::vector<std::string> experiments = {};
    std::string context = "";  // "scatter plot", "Taylor diagram"
    bool debug = false;
};
// Checks a collocated table before it is plotted and logs what it finds:
// a warning for a missing "<variable>_obs" or "<variable>_<experiment>"
// column, and with `debug` the target unit of the configuration. Never throws.
void validate_collocation_units(const validate_collocation_units_args& args);

// ---------------------------------------------------------------------------
// Regions

// Region code (exact text) -> {"name": display name,
//                              "bounds": [lat_min, lat_max, lon_min, lon_max]}.
// Bounds are degrees with longitudes in -180..180 and lon_min < lon_max; a
// region across the date line has an eastern bound above 180 (the Pacific
// is [-60, 60, 120, 290]).
const Value& REGION_METADATA();

// The region's display name, or the code itself when it is not a known code.
std::string get_readable_region_name(const std::string& region);

// The region test of the loaders and the station lists, for bounds
// [lat_min, lat_max, lon_min, lon_max] in degrees. Latitudes are inclusive.
// Longitudes are compared in 0..360: negative bounds and positions get 360
// added, every bound inclusive, and a western bound above the eastern one
// wraps across 0/360. Bounds that span 360 degrees or more (-180..180,
// 0..360) hold every longitude: shifted alone, -180 and 180 would both
// become 180 and leave a box of no width. A position that is not a number
// is outside.
class RegionBox {
public:
    RegionBox(double lat_min, double lat_max, double lon_min, double lon_max);

    bool contains(double lat, double lon) const;
    // The longitude test alone, for grids whose latitudes and longitudes are
    // selected separately.
    bool contains_longitude(double lon) const;
    // The bounds span every longitude.
    bool all_longitudes() const { return all_lons_; }

private:
    double lat_min_, lat_max_;
    double west_, east_;  // in 0..360
    bool all_lons_;
};

// ---------------------------------------------------------------------------
// Plot helpers

// Resolution for saving in `fmt`: 300 for raster formats (png, jpg, jpeg),
// none for vector formats; a positive config key "dpi" overrides both.
std::optional<int> get_plot_dpi(const Value* config, const std::string& fmt);

// Display text of a unit with Unicode superscripts: "ug/m3" -> "µg m⁻³",
// "kg/kg" -> "kg kg⁻¹", "1e-9 kg/kg" -> "10⁻⁹ kg kg⁻¹", "degC" -> "°C".
// Texts it cannot read come back unchanged; none or "" gives "".
std::string format_unit_scientific(const std::optional<std::string>& unit);

// {"operation", "method", "kwargs"} for the selection at stations, from the
// config key "<method_type>_interp_method": absent or "nearest" ->
// {"sel", "nearest", {}}; "linear" -> {"interp", "linear", {}}. Any other
// method warns and selects the nearest point.
Value get_interpolation_method(const Value* config, const std::string& method_type = "spatial");

struct configure_cross_section_ticks_args {
    plot::Axes& ax;
    std::span<const double> coord_values;  // the horizontal coordinate (latitudes)
    std::span<const double> levels;        // the vertical coordinate (hPa for "plev")
    std::string coord_type = "lat";        // "lat" or "lon"
    std::string level_type = "level";      // "plev", "level" or "height" (above the ground)
    bool debug = false;
};
// Ticks of a latitude-by-level section, inside the data's ranges: every 30°
// of latitude ("30°S", "0°", "30°N"; 10° or 5° for narrow ranges); for "plev"
// the standard levels 1000, 850, 700, 500, 300, 200, 100, 50, 10 hPa; for
// model levels whole numbers about every 10 levels; for heights the
// roundest step (1, 2 or 5 times a power of ten) that gives at least 3
// ticks. Limits and the
// direction of the axes are left to the caller.
void configure_cross_section_ticks(const configure_cross_section_ticks_args& args);

// Position along `level_dim` of the level to use: the surface when
// `user_level` is null or "surface"/"sfc" (data::surface_position: the
// highest pressure, else the end `positive` says, else the largest value),
// else the value nearest to a
// number (or numeric text). For "plev" with a coordinate in Pa (units "Pa",
// or values above 10000 without units), a level up to 1100 is read as hPa,
// the unit levels are usually written in. Along a dimension without a
// coordinate the levels are its positions, and a level asked for must be
// one of them. ValueError for another `user_level`, an unknown dimension or
// a coordinate without values.
std::int64_t get_surface_level_index(const Dataset& ds, const std::string& level_dim,
                                     const Value& user_level = nullptr, bool debug = false);

// When `user_level` asks for a level by a value that is not one of the
// values of the level coordinate along `level_dim` (outside their range, or
// between two of them): the warning that names the level asked and the
// level read in its place (the nearest one). None for the surface, a level
// the coordinate holds, or a dimension without values (whose positions
// get_surface_level_index checks). ValueError as there.
std::optional<std::string> level_outside_warning(const Dataset& ds, const std::string& level_dim,
                                                 const Value& user_level);

namespace testing {
// Forget which fallback warnings were already written.
void reset_warnings();
}  // namespace testing

}  // namespace zem::style

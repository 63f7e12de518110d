// Unit conversion: UDUNITS-2 for physical units, the species' molar mass
// for mixing ratios <-> mass concentrations.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <udunits2.h>

#include "zem/base/errors.hpp"
#include "zem/base/log.hpp"
#include "zem/base/regex.hpp"
#include "zem/base/text.hpp"
#include "zem/support/style.hpp"
#include "zem/support/style_internal.hpp"

namespace zem::style {

namespace {

// UDUNITS-2's parser keeps global state: every call into the library goes
// through this one mutex.
std::mutex& udunits_mutex() {
    static std::mutex mu;
    return mu;
}

// The unit system, read once. UDUNITS reports on standard error while it
// reads its XML database; its messages are silenced for the process.
ut_system* unit_system() {
    static ut_system* system = [] {
        ut_set_error_message_handler(ut_ignore);
        return ut_read_xml(nullptr);
    }();
    if (!system) throw RuntimeError("Could not read the UDUNITS-2 unit database");
    return system;
}

struct UnitFree {
    void operator()(ut_unit* u) const { ut_free(u); }
};
using UnitPtr = std::unique_ptr<ut_unit, UnitFree>;

struct ConverterFree {
    void operator()(cv_converter* c) const { cv_free(c); }
};
using ConverterPtr = std::shared_ptr<cv_converter>;

// Spellings that UDUNITS-2 does not read the way data files mean them.
std::string udunits_spelling(const std::string& unit) {
    static const Regex celsius(R"(^(c|deg C|degrees C|degree C|degrees_C|degrees_Celsius)$)");
    if (celsius.fullmatch(unit)) return "degC";
    return unit;
}

UnitPtr parse_unit(const std::string& unit) {
    const std::string text = udunits_spelling(unit);
    return UnitPtr(ut_parse(unit_system(), text.c_str(), UT_UTF8));
}

ConverterPtr converter(const ut_unit* from, const ut_unit* to) {
    if (!ut_are_convertible(from, to)) return nullptr;
    cv_converter* c = ut_get_converter(const_cast<ut_unit*>(from), const_cast<ut_unit*>(to));
    return c ? ConverterPtr(c, ConverterFree{}) : nullptr;
}

// What a unit measures, as far as the molar-mass conversions care. Mole and
// mass ratios are both dimensionless to UDUNITS, so they are told apart by
// their spelling.
enum class Kind { mole_ratio, mass_ratio, mass_concentration, other };

Kind kind_of(const std::string& unit, const ut_unit* parsed) {
    static const Regex mole(R"(^(pp[mbt]v?|[a-zµμ]?mol\s*(/\s*|\s+)[a-zµμ]?mol(\s*-1|\^-1|\*\*-1)?)$)",
                            Regex::icase);
    static const Regex mass(R"(^[a-zµμ]?g\s*(/\s*|\s+)[a-zµμ]?g(-1|\^-1|\*\*-1)?$)");
    if (mole.fullmatch(unit)) return Kind::mole_ratio;
    if (mass.fullmatch(unit)) return Kind::mass_ratio;
    UnitPtr kg_m3(ut_parse(unit_system(), "kg/m3", UT_ASCII));
    if (kg_m3 && ut_are_convertible(parsed, kg_m3.get())) return Kind::mass_concentration;
    return Kind::other;
}

// A unit text as the model loader labels a field it transformed: the
// field's unit followed by the operation and its number, "%g"-formatted
// ("kg kg**-1*1e+09": values in kg/kg multiplied by 1e9; "K-273.15": values
// in K less 273.15). value in the label = value in `base` * scale + offset.
struct Labelled {
    std::string base;
    double scale = 1.0;
    double offset = 0.0;
};

// The text read as such a label; none when it is not one. An operation is
// taken only after a unit UDUNITS-2 reads, "*" not after "*" or "^" (a
// power), and "-" only before a number with a point or an exponent:
// "kg m-2" stays a power of metres.
std::optional<Labelled> loader_label(const std::string& text) {
    static const Regex label(R"(^(.*?[^\s*^])\s*([*/+-])\s*((?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?)$)");
    const auto m = label.fullmatch(text);
    if (!m) return std::nullopt;
    const std::string base = py_strip(m->str(1));
    const char op = m->str(2)[0];
    const std::string number = m->str(3);
    if (op == '-' && number.find_first_of(".eE") == std::string::npos) return std::nullopt;
    if (base.empty() || !UnitPtr(ut_parse(unit_system(), udunits_spelling(base).c_str(), UT_UTF8))) {
        return std::nullopt;
    }
    const double f = std::strtod(number.c_str(), nullptr);
    Labelled l{base};
    switch (op) {
        case '*': l.scale = f; break;
        case '/': l.scale = 1.0 / f; break;
        case '+': l.offset = f; break;
        default: l.offset = -f; break;
    }
    if (!(std::isfinite(l.scale) && l.scale != 0.0 && std::isfinite(l.offset))) return std::nullopt;
    return l;
}

// A unit text as the conversion takes it: a loader label, or a unit as it stands.
Labelled labelled(const std::string& text) {
    if (auto l = loader_label(text)) return *l;
    return Labelled{text};
}

// One conversion: out of the source label, scale, UDUNITS step, scale,
// UDUNITS step (either optional), into the target label.
struct Conversion {
    ConverterPtr first;
    double factor = 1.0;
    ConverterPtr second;
    Labelled from_label;
    Labelled to_label;

    // Converts the values in place, each step over all of them.
    void apply(std::span<double> values) const {
        if (from_label.scale != 1.0 || from_label.offset != 0.0) {
            for (double& v : values) v = (v - from_label.offset) / from_label.scale;
        }
        if (first) cv_convert_doubles(first.get(), values.data(), values.size(), values.data());
        if (factor != 1.0) {
            for (double& v : values) v *= factor;
        }
        if (second) cv_convert_doubles(second.get(), values.data(), values.size(), values.data());
        if (to_label.scale != 1.0 || to_label.offset != 0.0) {
            for (double& v : values) v = v * to_label.scale + to_label.offset;
        }
    }
};

std::optional<Conversion> build_units_conversion(const std::string& from_text, const std::string& to_text,
                                                 const std::string& variable);

std::optional<Conversion> build_conversion(const std::string& from_text, const std::string& to_text,
                                           const std::string& variable) {
    std::lock_guard<std::mutex> lock(udunits_mutex());
    const Labelled from = labelled(from_text);
    const Labelled to = labelled(to_text);
    auto c = build_units_conversion(from.base, to.base, variable);
    if (!c) return std::nullopt;
    c->from_label = from;
    c->to_label = to;
    return c;
}

// The conversion between two units, the UDUNITS mutex held.
std::optional<Conversion> build_units_conversion(const std::string& from_text, const std::string& to_text,
                                                 const std::string& variable) {
    UnitPtr from = parse_unit(from_text);
    UnitPtr to = parse_unit(to_text);
    if (!from || !to) return std::nullopt;
    const Kind kf = kind_of(from_text, from.get());
    const Kind kt = kind_of(to_text, to.get());
    const bool molar = (kf == Kind::mole_ratio && (kt == Kind::mass_ratio || kt == Kind::mass_concentration)) ||
                       (kt == Kind::mole_ratio && (kf == Kind::mass_ratio || kf == Kind::mass_concentration)) ||
                       (kf == Kind::mass_ratio && kt == Kind::mass_concentration) ||
                       (kt == Kind::mass_ratio && kf == Kind::mass_concentration);
    if (!molar) {
        // Same kind, or anything else: a plain physical conversion. Mole
        // and mass ratios never convert into each other without a species.
        if ((kf == Kind::mole_ratio && kt == Kind::mass_ratio) || (kf == Kind::mass_ratio && kt == Kind::mole_ratio)) {
            return std::nullopt;
        }
        auto c = converter(from.get(), to.get());
        if (!c) return std::nullopt;
        return Conversion{std::move(c), 1.0, nullptr, {}, {}};
    }

    // Through the canonical unit of each kind: mol/mol, kg/kg, kg/m3.
    const double mol_per_m3 = STANDARD_PRESSURE_PA / (GAS_CONSTANT * STANDARD_TEMPERATURE_K);
    const double air_kg_per_m3 = mol_per_m3 * MOLAR_MASS_DRY_AIR / 1000.0;
    auto canonical = [](Kind k) {
        return k == Kind::mole_ratio ? "mol/mol" : k == Kind::mass_ratio ? "kg/kg" : "kg/m3";
    };
    // kg/m3 of one unit of each kind's canonical unit.
    auto density = [&](Kind k, double molar_mass) {
        if (k == Kind::mole_ratio) return mol_per_m3 * molar_mass / 1000.0;
        if (k == Kind::mass_ratio) return air_kg_per_m3;
        return 1.0;
    };
    double molar_mass = 0.0;
    if (kf == Kind::mole_ratio || kt == Kind::mole_ratio) {
        const auto m = species_molar_mass(variable);
        if (!m) return std::nullopt;
        molar_mass = *m;
    }
    UnitPtr from_canonical(ut_parse(unit_system(), canonical(kf), UT_ASCII));
    UnitPtr to_canonical(ut_parse(unit_system(), canonical(kt), UT_ASCII));
    auto first = converter(from.get(), from_canonical.get());
    auto second = converter(to_canonical.get(), to.get());
    if (!first || !second) return std::nullopt;
    return Conversion{std::move(first), density(kf, molar_mass) / density(kt, molar_mass), std::move(second), {}, {}};
}

bool is_unknown(const std::string& unit) { return unit.empty() || unit == "unknown"; }

}  // namespace

std::vector<double> convert_units(std::span<const double> values, const std::string& unit_from,
                                  const std::string& unit_to, const std::string& variable,
                                  const Value* config) {
    std::vector<double> out(values.begin(), values.end());
    const std::string from = py_strip(unit_from);
    const std::string to = py_strip(unit_to);
    if (to.empty()) return out;
    if (config) {
        const Value fac = get(*config, "unit_fac");
        if (!fac.is_null()) {
            const double f = get_double(*config, "unit_fac", 1.0);
            if (f != 1.0) {
                for (double& v : out) v *= f;
            }
        }
    }
    if (is_unknown(from) || is_unknown(to) || from == to) return out;
    const auto conversion = build_conversion(from, to, variable);
    if (!conversion) {
        throw ValueError(fmt::format("Cannot convert units from '{}' to '{}' for {}", unit_from, unit_to, variable));
    }
    conversion->apply(out);
    return out;
}

bool no_unit_conversion(const Value& unit_to) {
    if (unit_to.is_null()) return true;
    if (!unit_to.is_string()) return false;
    const std::string u = py_lower(py_strip(unit_to.get<std::string>()));
    return u == "n/a" || u == "none" || u == "-";
}

bool readable_unit(const std::string& unit) {
    const std::string u = py_strip(unit);
    if (is_unknown(u)) return false;
    std::lock_guard<std::mutex> lock(udunits_mutex());
    return loader_label(u).has_value() || parse_unit(u) != nullptr;
}

bool relabelled_by_operation(const std::string& unit) {
    const std::string u = py_strip(unit);
    std::lock_guard<std::mutex> lock(udunits_mutex());
    return loader_label(u).has_value();
}

std::string label_on_unit(const std::string& unit, const std::string& base) {
    static const Regex on_unknown(R"(^\s*unknown\s*([*/+-]\s*(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?)\s*$)");
    const std::string b = py_strip(base);
    if (is_unknown(b)) return unit;
    const auto m = on_unknown.fullmatch(unit);
    return m ? b + m->str(1) : unit;
}

std::optional<double> dimensionless_scale(const std::string& label) {
    static const Regex number(R"(^\+?(?:\d+\.?\d*|\.\d+)(?:e[+-]?\d+)?$)");
    static const Regex power(R"(^10\s*(?:\^|\*\*)\s*([+-]?\d{1,3})$)");
    const std::string t = py_lower(py_strip(label));
    if (t == "%" || t == "percent") return 0.01;
    if (t == "fraction" || t == "dimensionless") return 1.0;
    if (number.fullmatch(t)) {
        const double v = std::strtod(t.c_str(), nullptr);
        if (std::isfinite(v) && v > 0.0) return v;
        return std::nullopt;
    }
    if (const auto m = power.fullmatch(t)) return std::pow(10.0, std::stoi(m->str(1)));
    return std::nullopt;
}

namespace {

// A factor as the loader writes it ("%g"), in full where that loses digits.
std::string factor_text(double f) {
    std::string text = fmt::format("{:g}", f);
    if (std::strtod(text.c_str(), nullptr) != f) text = fmt::format("{:.17g}", f);
    return text;
}

}  // namespace

RatioUnit ratio_unit(const std::string& label, const std::string& standard_name, const std::string& catalogue) {
    const std::string text = py_strip(label);
    Labelled l{text};
    if (!dimensionless_scale(text)) {
        std::optional<Labelled> loader;
        {
            std::lock_guard<std::mutex> lock(udunits_mutex());
            loader = loader_label(text);
        }
        if (!loader || !dimensionless_scale(loader->base)) return {text, ""};
        l = *loader;
    }
    static const Regex mass_name(R"(^mass_fraction_of_\S+$)");
    static const Regex mole_name(R"(^mole_fraction_of_\S+$)");
    const std::string name = py_strip(standard_name);
    const std::string cat = py_strip(catalogue);
    std::optional<Kind> kind;
    std::string kind_from;
    if (mass_name.fullmatch(name) || mole_name.fullmatch(name)) {
        kind = mass_name.fullmatch(name) ? Kind::mass_ratio : Kind::mole_ratio;
        kind_from = "standard_name '" + name + "'";
    } else if (!is_unknown(cat) && !dimensionless_scale(cat)) {
        std::lock_guard<std::mutex> lock(udunits_mutex());
        const Labelled c = labelled(cat);
        UnitPtr parsed = parse_unit(c.base);
        const Kind k = parsed ? kind_of(c.base, parsed.get()) : Kind::other;
        if (k == Kind::mass_ratio || k == Kind::mole_ratio) {
            kind = k;
            kind_from = "the catalogue's unit '" + cat + "'";
        }
    }
    if (!kind) {
        throw ValueError(fmt::format(
            "the units '{}' do not say whether the values are a ratio by mass or by mole, and neither {} nor {} "
            "says which",
            text,
            name.empty() ? std::string("a standard_name (mass_fraction_of_... or mole_fraction_of_...)")
                         : "the standard_name '" + name + "'",
            is_unknown(cat) ? std::string("the catalogue (it gives no unit)") : "the catalogue's unit '" + cat + "'"));
    }
    if (l.offset != 0.0) {
        throw ValueError(fmt::format("the units '{}' add a number to a ratio, which zem does not read", text));
    }
    // A value of the label is `scale` times a value of the label's base
    // (1 without an operation), and one of the base is its
    // dimensionless_scale of the ratio. Fifteen digits: 1 / 1e-9 is 1e9
    // less a rounding step.
    const double factor =
        std::strtod(fmt::format("{:.15g}", l.scale / *dimensionless_scale(l.base)).c_str(), nullptr);
    std::string unit = *kind == Kind::mass_ratio ? "kg/kg" : "mol/mol";
    if (factor != 1.0) unit += "*" + factor_text(factor);
    return {unit, kind_from};
}

bool convertible_units(const std::string& unit_from, const std::string& unit_to, const std::string& variable) {
    const std::string from = py_strip(unit_from);
    const std::string to = py_strip(unit_to);
    if (is_unknown(from) || is_unknown(to)) return false;
    return from == to || build_conversion(from, to, variable).has_value();
}

bool same_unit(const std::string& a, const std::string& b) {
    const std::string x = py_strip(a);
    const std::string y = py_strip(b);
    if (x == y) return true;
    std::lock_guard<std::mutex> lock(udunits_mutex());
    UnitPtr ux = parse_unit(x);
    UnitPtr uy = parse_unit(y);
    if (!ux || !uy) return false;
    return kind_of(x, ux.get()) == kind_of(y, uy.get()) && ut_compare(ux.get(), uy.get()) == 0;
}

Column convert_units(const Column& values, const std::string& unit_from, const std::string& unit_to,
                     const std::string& variable, const Value* config) {
    if (py_strip(unit_to).empty()) return values;
    if (values.dtype() == DType::float64) {
        return Column(convert_units(std::span<const double>(values.floats()), unit_from, unit_to, variable, config));
    }
    return Column(convert_units(values.to_doubles(), unit_from, unit_to, variable, config));
}

Variable convert_units(const Variable& values, const std::string& unit_from, const std::string& unit_to,
                       const std::string& variable, const Value* config) {
    if (py_strip(unit_to).empty()) return values;
    Variable out = values.as_float64();
    auto& data = out.mutable_values<double>();
    const auto converted = convert_units(std::span<const double>(data.data(), data.size()), unit_from, unit_to,
                                         variable, config);
    std::copy(converted.begin(), converted.end(), data.begin());
    const std::string from = py_strip(unit_from);
    const std::string to = py_strip(unit_to);
    if (!is_unknown(from) && !is_unknown(to) && from != to) out.attrs["units"] = unit_to;
    return out;
}

void validate_collocation_units(const validate_collocation_units_args& args) {
    try {
        const std::string where = args.context.empty() ? "" : "[" + args.context + "] ";
        const Table& table = args.station_data;
        const std::string obs_column = args.variable + "_obs";
        if (!table.has_column(obs_column)) {
            zem::log::warning("{}Observation column '{}' not found in the collocated data", where, obs_column);
        }
        for (const auto& exp : args.experiments) {
            const std::string column = args.variable + "_" + exp;
            if (!table.has_column(column)) {
                zem::log::warning("{}Column '{}' of experiment '{}' not found in the collocated data", where, column,
                                  exp);
            }
        }
        if (args.debug) {
            const Value unit_to = args.config ? get(*args.config, "unit_to") : Value();
            zem::log::debug("{}Collocated {} values: {} rows, target unit {}", where, args.variable,
                            table.num_rows(), unit_to.is_string() ? fmt::format("'{}'", unit_to.get<std::string>())
                                                                  : std::string("not set"));
        }
    } catch (const std::exception& e) {
        zem::log::warning("Unit check of the collocated data failed: {}", e.what());
    }
}

}  // namespace zem::style

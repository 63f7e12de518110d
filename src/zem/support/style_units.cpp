// Unit conversion: UDUNITS-2 for physical units, the species' molar mass
// for mixing ratios <-> mass concentrations.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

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

// What a unit measures, as far as the molar-mass conversions care: a
// ratio of two amounts of substance, of two masses, a mass in a volume, a
// plain number, or anything else.
enum class Kind { mole_ratio, mass_ratio, mass_concentration, number, other };

// --- reading a unit text ---
//
// A unit text is read in pieces: its identifiers (unit names and symbols
// with their prefixes: "kg", "nmol", "m", "µg", "%") and what lies between
// them (numbers, powers, products, quotients, parentheses), which UDUNITS-2
// reads as it stands. An identifier UDUNITS-2 does not read as written is
// read with its capitals changed where exactly one unit comes of that
// ("UG" is "ug"; "MG" is refused: "mg" or "Mg").

struct Piece {
    std::string text;
    bool identifier = false;
};

bool ascii_letter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Length of the UTF-8 character at `i` that is an operator or an exponent
// rather than part of a name: the middle dot (a product) and the
// superscript digits, plus and minus. 0 for anything else.
std::size_t operator_char(const std::string& t, std::size_t i) {
    static const char* const marks[] = {"\u00b7", "\u00b2", "\u00b3", "\u00b9", "\u2070", "\u2074", "\u2075",
                                        "\u2076", "\u2077", "\u2078", "\u2079", "\u207a", "\u207b"};
    for (const char* m : marks) {
        const std::string_view v(m);
        if (t.compare(i, v.size(), v) == 0) return v.size();
    }
    return 0;
}

bool name_char(const std::string& t, std::size_t i) {
    const auto c = static_cast<unsigned char>(t[i]);
    if (ascii_letter(c) || c == '_' || c == '%' || c == '\'' || c == '"') return true;
    return c >= 0x80 && operator_char(t, i) == 0;
}

std::size_t utf8_length(unsigned char c) { return c < 0x80 ? 1 : c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1; }

// The pieces of a unit text: identifiers (a name may hold digits followed
// by more of its letters: "CO2e"; digits at its end are its power: "m3"),
// numbers ("1e-9", "10", ".5"), and the rest character by character.
std::vector<Piece> unit_pieces(const std::string& t) {
    std::vector<Piece> pieces;
    auto other = [&](std::string_view s) {
        if (pieces.empty() || pieces.back().identifier) pieces.push_back({});
        pieces.back().text += s;
    };
    std::size_t i = 0;
    while (i < t.size()) {
        const auto c = static_cast<unsigned char>(t[i]);
        if (name_char(t, i)) {
            std::size_t j = i;
            while (j < t.size()) {
                if (name_char(t, j)) {
                    j += utf8_length(static_cast<unsigned char>(t[j]));
                    continue;
                }
                std::size_t k = j;
                while (k < t.size() && std::isdigit(static_cast<unsigned char>(t[k]))) ++k;
                if (k > j && k < t.size() && name_char(t, k)) {
                    j = k;
                    continue;
                }
                break;
            }
            j = std::min(j, t.size());
            pieces.push_back({t.substr(i, j - i), true});
            // Digits right after a name are its power.
            std::size_t k = j;
            while (k < t.size() && std::isdigit(static_cast<unsigned char>(t[k]))) ++k;
            if (k > j) other(std::string_view(t).substr(j, k - j));
            i = k;
        } else if (std::isdigit(c) || (c == '.' && i + 1 < t.size() && std::isdigit(static_cast<unsigned char>(t[i + 1])))) {
            std::size_t j = i;
            while (j < t.size() && (std::isdigit(static_cast<unsigned char>(t[j])) || t[j] == '.')) ++j;
            if (j < t.size() && (t[j] == 'e' || t[j] == 'E')) {
                std::size_t k = j + 1;
                if (k < t.size() && (t[k] == '+' || t[k] == '-')) ++k;
                const std::size_t digits = k;
                while (k < t.size() && std::isdigit(static_cast<unsigned char>(t[k]))) ++k;
                if (k > digits) j = k;
            }
            other(std::string_view(t).substr(i, j - i));
            i = j;
        } else {
            const std::size_t n = std::max<std::size_t>(operator_char(t, i), 1);
            other(std::string_view(t).substr(i, n));
            i += n;
        }
    }
    return pieces;
}

// Words of the unit grammar rather than units: "per" divides; the others
// make a time or logarithmic unit, which is read as a whole.
enum class Word { none, per, other };
Word grammar_word(const std::string& identifier) {
    const std::string w = py_lower(identifier);
    if (w == "per") return Word::per;
    if (w == "since" || w == "after" || w == "from" || w == "ref" || w == "log" || w == "lg" || w == "ln" ||
        w == "lb") {
        return Word::other;
    }
    return Word::none;
}

UnitPtr parse_as_written(const std::string& text) {
    return UnitPtr(ut_parse(unit_system(), text.c_str(), UT_UTF8));
}

// An identifier as UDUNITS-2 reads it: as written, else the one spelling
// of its capitals that it reads, if exactly one unit comes of them.
// Spellings that give several units: `ambiguous` gets two of them.
std::optional<std::string> identifier_spelling(const std::string& identifier, std::vector<std::string>* ambiguous) {
    if (UnitPtr(parse_as_written(identifier))) return identifier;
    std::vector<std::size_t> letters;
    for (std::size_t i = 0; i < identifier.size(); ++i) {
        if (ascii_letter(static_cast<unsigned char>(identifier[i]))) letters.push_back(i);
    }
    // Prefixes and symbols are a few letters; a longer name is read in
    // lower case (UDUNITS-2 reads its names in any case).
    if (letters.empty()) return std::nullopt;
    if (letters.size() > 10) {
        const std::string lower = py_lower(identifier);
        return parse_as_written(lower) ? std::optional<std::string>(lower) : std::nullopt;
    }
    std::vector<std::pair<std::string, UnitPtr>> read;
    for (unsigned mask = 0; mask < (1u << letters.size()); ++mask) {
        std::string s = identifier;
        for (std::size_t b = 0; b < letters.size(); ++b) {
            const auto c = static_cast<unsigned char>(s[letters[b]]);
            s[letters[b]] = static_cast<char>((mask >> b) & 1u ? std::toupper(c) : std::tolower(c));
        }
        UnitPtr u = parse_as_written(s);
        if (!u) continue;
        const bool known = std::any_of(read.begin(), read.end(),
                                       [&](const auto& r) { return ut_compare(r.second.get(), u.get()) == 0; });
        if (!known) read.emplace_back(std::move(s), std::move(u));
    }
    if (read.size() == 1) return read.front().first;
    if (read.size() > 1 && ambiguous) *ambiguous = {read[0].first, read[1].first};
    return std::nullopt;
}

// The base units (by symbol, else name) and their powers that make up a
// unit, its scale and offset aside. False for a time or logarithmic unit.
using Powers = std::vector<std::pair<std::string, int>>;

struct PowersVisit {
    Powers powers;
    bool ok = true;
};

std::string basic_key(const ut_unit* u) {
    if (const char* s = ut_get_symbol(u, UT_ASCII)) return s;
    if (const char* n = ut_get_name(u, UT_ASCII)) return n;
    return fmt::format("{}", static_cast<const void*>(u));
}

void add_power(Powers& powers, const std::string& key, int power) {
    for (auto& [k, p] : powers) {
        if (k == key) {
            p += power;
            return;
        }
    }
    powers.emplace_back(key, power);
}

bool unit_powers(const ut_unit* unit, Powers& out) {
    static const ut_visitor visitor{
        .visit_basic = [](const ut_unit* u, void* arg) -> ut_status {
            add_power(static_cast<PowersVisit*>(arg)->powers, basic_key(u), 1);
            return UT_SUCCESS;
        },
        .visit_product = [](const ut_unit*, int count, const ut_unit* const* basics, const int* powers,
                            void* arg) -> ut_status {
            for (int i = 0; i < count; ++i) add_power(static_cast<PowersVisit*>(arg)->powers, basic_key(basics[i]), powers[i]);
            return UT_SUCCESS;
        },
        .visit_galilean = [](const ut_unit*, double, const ut_unit* underlying, double, void* arg) -> ut_status {
            return ut_accept_visitor(underlying, &visitor, arg);
        },
        .visit_timestamp = [](const ut_unit*, const ut_unit*, double, void* arg) -> ut_status {
            static_cast<PowersVisit*>(arg)->ok = false;
            return UT_SUCCESS;
        },
        .visit_logarithmic = [](const ut_unit*, double, const ut_unit*, void* arg) -> ut_status {
            static_cast<PowersVisit*>(arg)->ok = false;
            return UT_SUCCESS;
        },
    };
    PowersVisit visit;
    if (ut_accept_visitor(unit, &visitor, &visit) != UT_SUCCESS || !visit.ok) return false;
    for (auto& p : visit.powers) {
        if (p.second != 0) out.push_back(std::move(p));
    }
    return true;
}

// A unit system of plain base units "zza", "zzb", ...: a unit text whose
// identifiers are replaced by them, one each, reads as the power each
// identifier is raised to in the text ("kg.kg-1": zza zzb-1), which the
// real units lose when they cancel (kg kg-1 is 1).
struct Placeholders {
    ut_system* system = nullptr;
    std::vector<std::string> names;
};

constexpr std::size_t max_identifiers = 32;

const Placeholders& placeholders() {
    static const Placeholders p = [] {
        Placeholders made;
        made.system = ut_new_system();
        for (std::size_t i = 0; made.system && i < max_identifiers; ++i) {
            std::string name = "zz";
            for (std::size_t n = i;; n = n / 26 - 1) {
                name.insert(name.begin() + 2, static_cast<char>('a' + n % 26));
                if (n < 26) break;
            }
            // The system keeps a copy of the unit and of its mappings.
            const UnitPtr base(ut_new_base_unit(made.system));
            if (!base || ut_map_symbol_to_unit(name.c_str(), UT_ASCII, base.get()) != UT_SUCCESS ||
                ut_map_unit_to_symbol(base.get(), name.c_str(), UT_ASCII) != UT_SUCCESS) {
                break;
            }
            made.names.push_back(std::move(name));
        }
        return made;
    }();
    return p;
}

// Parts per million, billion and trillion count molecules: of a gas they
// are ratios of amounts of substance (UDUNITS-2 reads them as plain numbers).
bool parts_per(const std::string& identifier) {
    static const Regex pp(R"(^pp[mbt]v?$)");
    return pp.fullmatch(identifier).has_value();
}

// What a unit measures, read from what its identifiers measure and the
// power each is raised to: a mass over a mass ("kg kg-1", "kg.kg-1",
// "ug/kg", "kg/(kg)") is a mass ratio, an amount over an amount ("mol/mol",
// "nmol.mol-1", "ppb") a mole ratio, whatever the separators; a mass per
// volume a mass concentration; no unit at all ("1", "1e-9", "%") a number.
Kind kind_of(const std::vector<Piece>& pieces, const ut_unit* unit) {
    UnitPtr kg_m3(ut_parse(unit_system(), "kg/m3", UT_ASCII));
    const bool concentration = kg_m3 && ut_are_convertible(unit, kg_m3.get());
    if (concentration) return Kind::mass_concentration;
    const Placeholders& ph = placeholders();
    std::string shadow;
    std::vector<Powers> meaning;
    for (const Piece& p : pieces) {
        if (!p.identifier || grammar_word(p.text) == Word::per) {
            shadow += p.text;
            continue;
        }
        if (meaning.size() >= ph.names.size()) return Kind::other;
        UnitPtr alone = parse_as_written(p.text);
        Powers powers;
        if (!alone || !unit_powers(alone.get(), powers)) return Kind::other;
        if (powers.empty() && parts_per(p.text)) powers = {{"mol", 1}, {"mol ", -1}};
        meaning.push_back(std::move(powers));
        shadow += ph.names[meaning.size() - 1];
    }
    UnitPtr structure(ut_parse(ph.system, shadow.c_str(), UT_UTF8));
    Powers raised;
    if (!structure || !unit_powers(structure.get(), raised)) return Kind::other;
    // Each dimension's powers above and below the line, apart.
    Powers above, below;
    for (const auto& [name, power] : raised) {
        const auto at = std::find(ph.names.begin(), ph.names.end(), name);
        if (at == ph.names.end()) return Kind::other;
        for (const auto& [base, p] : meaning[static_cast<std::size_t>(at - ph.names.begin())]) {
            const int n = p * power;
            const std::string dim = base == "mol " ? "mol" : base;
            add_power(n > 0 ? above : below, dim, n > 0 ? n : -n);
        }
    }
    std::erase_if(above, [](const auto& p) { return p.second == 0; });
    std::erase_if(below, [](const auto& p) { return p.second == 0; });
    if (above.empty() && below.empty()) return Kind::number;
    auto only = [](const Powers& ps, const char* dim) {
        return ps.size() == 1 && ps.front().first == dim && ps.front().second == 1;
    };
    if (only(above, "kg") && only(below, "kg")) return Kind::mass_ratio;
    if (only(above, "mol") && only(below, "mol")) return Kind::mole_ratio;
    return Kind::other;
}

// A unit text as zem reads it: the UDUNITS-2 unit and what it measures.
struct ReadUnit {
    UnitPtr unit;
    Kind kind = Kind::other;
};

// Why a unit text is not read: its capitals could be several units
// (two of their spellings), else nothing.
struct Unread {
    std::vector<std::string> ambiguous;
};

std::optional<ReadUnit> read_unit(const std::string& unit, Unread* why = nullptr) {
    const std::string text = udunits_spelling(unit);
    std::vector<Piece> pieces = unit_pieces(text);
    const bool whole = std::any_of(pieces.begin(), pieces.end(), [](const Piece& p) {
        return p.identifier && grammar_word(p.text) == Word::other;
    });
    if (whole) {
        UnitPtr u = parse_as_written(text);
        if (!u) return std::nullopt;
        return ReadUnit{std::move(u), Kind::other};
    }
    std::string spelling;
    for (Piece& p : pieces) {
        if (p.identifier && grammar_word(p.text) == Word::none) {
            auto s = identifier_spelling(p.text, why ? &why->ambiguous : nullptr);
            if (!s) return std::nullopt;
            p.text = *s;
        }
        spelling += p.text;
    }
    UnitPtr u = parse_as_written(spelling);
    if (!u) return std::nullopt;
    const Kind kind = kind_of(pieces, u.get());
    return ReadUnit{std::move(u), kind};
}

ConverterPtr converter(const ut_unit* from, const ut_unit* to) {
    if (!ut_are_convertible(from, to)) return nullptr;
    cv_converter* c = ut_get_converter(const_cast<ut_unit*>(from), const_cast<ut_unit*>(to));
    return c ? ConverterPtr(c, ConverterFree{}) : nullptr;
}

// A unit text as the model loader labels a field it transformed: the
// field's unit followed by the operation and its number, "%g"-formatted
// ("kg kg**-1*1e+09": values in kg/kg, multiplied by 1e9 as var_spec asked;
// "K-273.15"). The operation records what was done to the values: they are
// converted from `base`, never divided back.
struct Labelled {
    std::string base;
    std::string operation;  // as written: "*1e+09", "-273.15"; empty for a unit as it stands
};

// The text split as the loader writes a label: what stands before the
// operation, and the operation; none when it ends in no operation. "*" is
// not taken after "*" or "^" (a power), and "-" only before a number with
// a point or an exponent: "kg m-2" stays a power of metres (the loader
// writes "ppb-5.0").
std::optional<Labelled> operation_split(const std::string& text) {
    static const Regex label(
        R"(^(.*?[^\s*^])\s*([*/+-])\s*([+-]?(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?)$)");
    const auto m = label.fullmatch(text);
    if (!m) return std::nullopt;
    const std::string base = py_strip(m->str(1));
    const char op = m->str(2)[0];
    const std::string number = m->str(3);
    if (op == '-' && number.find_first_of(".eE") == std::string::npos) return std::nullopt;
    if (base.empty()) return std::nullopt;
    return Labelled{base, text.substr(m->str(1).size())};
}

// The text read as such a label; none when it is not one: an operation is
// taken only after a unit UDUNITS-2 reads.
std::optional<Labelled> loader_label(const std::string& text) {
    auto l = operation_split(text);
    if (!l || !read_unit(l->base)) return std::nullopt;
    return l;
}

// A unit text as the conversion takes it: a loader label, or a unit as it stands.
Labelled labelled(const std::string& text) {
    if (auto l = loader_label(text)) return *l;
    return Labelled{text, ""};
}

// Whether two labels' operations do the same: one operator and one number,
// however written ("*3", " * 3.0"); no operation matches only none.
bool same_operation(const std::string& a, const std::string& b) {
    auto tight = [](const std::string& op) {
        std::string t;
        for (const char c : op) {
            if (!std::isspace(static_cast<unsigned char>(c))) t += c;
        }
        return t;
    };
    const std::string x = tight(a);
    const std::string y = tight(b);
    if (x.empty() || y.empty()) return x.empty() && y.empty();
    return x[0] == y[0] && std::strtod(x.c_str() + 1, nullptr) == std::strtod(y.c_str() + 1, nullptr);
}

// The factor of a UDUNITS step that only scales (0 stays 0, twice a value
// converts to twice its result), at the decimal it stands for where UDUNITS
// left a rounding error of its own in it: the decimal of 15 significant
// digits within 4 last places of it (nmol/mol to ppb is 1.0000000000000002,
// ppm to ppb 999.9999999999999, and "UG/M3" read as ug/m3 is no exact 1).
// None for a step that does more (a temperature's offset, a logarithm).
std::optional<double> scale_of(cv_converter* c) {
    const double s = cv_convert_double(c, 1.0);
    if (!std::isfinite(s) || s == 0.0 || cv_convert_double(c, 0.0) != 0.0 || cv_convert_double(c, 2.0) != 2.0 * s) {
        return std::nullopt;
    }
    const double decimal = std::strtod(fmt::format("{:.15g}", s).c_str(), nullptr);
    const double last_place = std::nextafter(std::fabs(s), HUGE_VAL) - std::fabs(s);
    return std::fabs(decimal - s) <= 4 * last_place ? decimal : s;
}

// One conversion: a UDUNITS step, a factor, a UDUNITS step (either
// optional). A step that only scales is taken into the factor (see
// make_conversion).
struct Conversion {
    ConverterPtr first;
    double factor = 1.0;
    ConverterPtr second;

    // Converts the values in place, each step over all of them.
    void apply(std::span<double> values) const {
        if (first) cv_convert_doubles(first.get(), values.data(), values.size(), values.data());
        if (factor != 1.0) {
            for (double& v : values) v *= factor;
        }
        if (second) cv_convert_doubles(second.get(), values.data(), values.size(), values.data());
    }
};

// The conversion of these steps, each UDUNITS step that only scales taken
// into the factor at the decimal it stands for: a unit into itself or into
// its other spelling is exact, and so is one that differs by a power of ten
// (0.03 ppm is 30 ppb).
Conversion make_conversion(ConverterPtr first, double factor, ConverterPtr second) {
    for (ConverterPtr* step : {&first, &second}) {
        if (!*step) continue;
        if (const auto s = scale_of(step->get())) {
            factor *= *s;
            step->reset();
        }
    }
    return Conversion{std::move(first), factor, std::move(second)};
}

std::optional<Conversion> build_units_conversion(const std::string& from_text, const std::string& to_text,
                                                 const std::string& variable);

std::optional<Conversion> build_conversion(const std::string& from_text, const std::string& to_text,
                                           const std::string& variable) {
    std::lock_guard<std::mutex> lock(udunits_mutex());
    // The values are in the unit under the loader's operation: the
    // operation is what var_spec asked of them, not a unit to undo.
    return build_units_conversion(labelled(from_text).base, labelled(to_text).base, variable);
}

// The conversion between two units, the UDUNITS mutex held.
std::optional<Conversion> build_units_conversion(const std::string& from_text, const std::string& to_text,
                                                 const std::string& variable) {
    auto read_from = read_unit(from_text);
    auto read_to = read_unit(to_text);
    if (!read_from || !read_to) return std::nullopt;
    UnitPtr from = std::move(read_from->unit);
    UnitPtr to = std::move(read_to->unit);
    const Kind kf = read_from->kind;
    const Kind kt = read_to->kind;
    const bool molar = (kf == Kind::mole_ratio && (kt == Kind::mass_ratio || kt == Kind::mass_concentration)) ||
                       (kt == Kind::mole_ratio && (kf == Kind::mass_ratio || kf == Kind::mass_concentration)) ||
                       (kf == Kind::mass_ratio && kt == Kind::mass_concentration) ||
                       (kt == Kind::mass_ratio && kf == Kind::mass_concentration);
    if (!molar) {
        // Same kind, or anything else: a plain physical conversion. Mole
        // and mass ratios never convert into each other without a species,
        // nor into or from a plain number, which says neither (ppb and
        // kg/kg into "1e-9" would stand side by side a molar mass apart).
        auto ratio = [](Kind k) { return k == Kind::mole_ratio || k == Kind::mass_ratio; };
        if ((kf == Kind::mole_ratio && kt == Kind::mass_ratio) || (kf == Kind::mass_ratio && kt == Kind::mole_ratio) ||
            (ratio(kf) && kt == Kind::number) || (kf == Kind::number && ratio(kt))) {
            return std::nullopt;
        }
        auto c = converter(from.get(), to.get());
        if (!c) return std::nullopt;
        return make_conversion(std::move(c), 1.0, nullptr);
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
    return make_conversion(std::move(first), density(kf, molar_mass) / density(kt, molar_mass), std::move(second));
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
    return loader_label(u).has_value() || read_unit(u).has_value();
}

std::string unread_unit(const std::string& unit) {
    Unread why;
    {
        std::lock_guard<std::mutex> lock(udunits_mutex());
        read_unit(py_strip(unit), &why);
    }
    if (why.ambiguous.size() == 2) {
        return fmt::format("whose capitals can be read as '{}' or as '{}'", why.ambiguous[0], why.ambiguous[1]);
    }
    return "which is not a unit zem reads";
}

bool relabelled_by_operation(const std::string& unit) {
    const std::string u = py_strip(unit);
    std::lock_guard<std::mutex> lock(udunits_mutex());
    return loader_label(u).has_value();
}

std::string unit_before_operation(const std::string& unit) {
    const std::string u = py_strip(unit);
    std::lock_guard<std::mutex> lock(udunits_mutex());
    return labelled(u).base;
}

std::optional<std::string> operation_as_conversion(const std::string& unit, const std::string& compared,
                                                   const std::string& variable) {
    const std::string u = py_strip(unit);
    const std::string to = py_strip(compared);
    if (is_unknown(to)) return std::nullopt;
    std::lock_guard<std::mutex> lock(udunits_mutex());
    const auto label = loader_label(u);
    if (!label || loader_label(to)) return std::nullopt;
    const auto conversion = build_units_conversion(label->base, to, variable);
    if (!conversion || (!conversion->first && !conversion->second && conversion->factor == 1.0)) return std::nullopt;
    return py_strip(label->operation);
}

std::string label_on_unit(const std::string& unit, const std::string& base) {
    const std::string b = py_strip(base);
    const std::string u = py_strip(unit);
    if (is_unknown(b) || !u.starts_with("unknown")) return unit;
    const auto l = operation_split(u);
    return l && l->base == "unknown" ? b + py_strip(l->operation) : unit;
}

std::optional<double> dimensionless_scale(const std::string& label) {
    const std::string t = py_strip(label);
    const std::string lower = py_lower(t);
    if (lower == "fraction" || lower == "dimensionless") return 1.0;
    if (t.empty()) return std::nullopt;
    std::lock_guard<std::mutex> lock(udunits_mutex());
    // A loader's label ("1*1e+09") is a unit and an operation, not a number.
    if (loader_label(t)) return std::nullopt;
    const auto read = read_unit(t);
    if (!read || read->kind != Kind::number) return std::nullopt;
    UnitPtr one(ut_parse(unit_system(), "1", UT_ASCII));
    const ConverterPtr c = one ? converter(read->unit.get(), one.get()) : nullptr;
    if (!c) return std::nullopt;
    // at the decimal it stands for, as every conversion takes it
    const auto v = scale_of(c.get());
    if (v && *v > 0.0) return v;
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

RatioUnit ratio_unit(const std::string& label, const std::string& standard_name, const std::string& catalogue,
                     const std::string& quantity) {
    const std::string text = py_strip(label);
    Labelled l{text, ""};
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
        const auto read = read_unit(c.base);
        const Kind k = read ? read->kind : Kind::other;
        if (k == Kind::mass_ratio || k == Kind::mole_ratio) {
            kind = k;
            kind_from = "the catalogue's unit '" + cat + "'";
        }
    }
    if (!kind) {
        // A quantity the catalogue gives in a plain number (an optical
        // depth's "1") is no ratio: its plain number is that number, in a
        // spelling the conversion reads ("dimensionless" is "1").
        const std::string said = !is_unknown(cat) ? cat : py_strip(quantity);
        if (!is_unknown(said) && dimensionless_scale(said)) {
            const std::string lower = py_lower(l.base);
            const std::string base = lower == "fraction" || lower == "dimensionless" ? std::string("1") : l.base;
            return {base + l.operation, ""};
        }
        throw ValueError(fmt::format(
            "the units '{}' do not say whether the values are a ratio by mass or by mole, and neither {} nor {} "
            "says which",
            text,
            name.empty() ? std::string("a standard_name (mass_fraction_of_... or mole_fraction_of_...)")
                         : "the standard_name '" + name + "'",
            is_unknown(cat) ? std::string("the catalogue (it gives no unit)") : "the catalogue's unit '" + cat + "'"));
    }
    // One value of the label's base is its dimensionless_scale of the
    // ratio ("1e-09 kg/kg"); the loader's operation stays after it.
    const double scale = *dimensionless_scale(l.base);
    std::string unit = *kind == Kind::mass_ratio ? "kg/kg" : "mol/mol";
    if (scale != 1.0) unit = factor_text(scale) + " " + unit;
    return {unit + l.operation, kind_from};
}

bool convertible_units(const std::string& unit_from, const std::string& unit_to, const std::string& variable) {
    const std::string from = py_strip(unit_from);
    const std::string to = py_strip(unit_to);
    if (is_unknown(from) || is_unknown(to)) return false;
    return from == to || build_conversion(from, to, variable).has_value();
}

std::string shared_unit(const std::vector<std::string>& units) {
    if (units.empty()) return "";
    const std::string first = py_strip(units.front());
    if (is_unknown(first)) return "";
    for (std::size_t k = 1; k < units.size(); ++k) {
        if (is_unknown(py_strip(units[k])) || !same_unit(first, units[k])) return "";
    }
    return first;
}

bool same_unit(const std::string& a, const std::string& b) {
    const std::string x = py_strip(a);
    const std::string y = py_strip(b);
    if (x == y) return true;
    std::lock_guard<std::mutex> lock(udunits_mutex());
    // A loader's label is a unit and an operation, never the unit its whole
    // text would name ("pmol mol-1*1000" is not nmol mol-1): it is the
    // same unit as a label of the same operation on the same unit alone.
    const Labelled lx = labelled(x);
    const Labelled ly = labelled(y);
    if (!same_operation(lx.operation, ly.operation)) return false;
    const auto ux = read_unit(lx.base);
    const auto uy = read_unit(ly.base);
    if (!ux || !uy) return false;
    return ux->kind == uy->kind && ut_compare(ux->unit.get(), uy->unit.get()) == 0;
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

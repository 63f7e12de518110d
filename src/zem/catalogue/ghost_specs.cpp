/*
 * Turns the species records of a Python standards file into one CSV table per observation network,
 * scanning the file as text rather than running it. Control runs from the command line through the
 * search for the software folder to one parse of the standards file, whose result then serves each
 * network in turn. A species enters a network's table only when its record has a non-empty name
 * under that network's key. Failure is handled at three levels: a bad network is logged and
 * skipped, a missing folder or unreadable file makes the integration return false, and the program
 * turns either into exit status 1.
 */
#include "zem/catalogue/ghost_specs.hpp"

#include <algorithm>
#include <ostream>

#include <fmt/format.h>

#include "zem/base/atomic_file.hpp"
#include "zem/base/errors.hpp"
#include "zem/base/log.hpp"
#include "zem/base/paths.hpp"
#include "zem/base/program.hpp"
#include "zem/base/regex.hpp"
#include "zem/base/text.hpp"
#include "zem/data/csv.hpp"

namespace zem::ghost_specs {

namespace fs = std::filesystem;

// The first text of a pair goes into the file name (ebas gives ghost_ebas_variables.csv), the log
// and the list of failures; the second is the field looked up in each species record. Tables are
// made in this order.
const std::vector<std::pair<std::string, std::string>> networks = {
    {"ebas", "ebas_parameter_name"},   {"aqs", "aqs_code"},   {"airbase", "airbase_name"},
    {"castnet", "castnet_parameter_name"}, {"naps", "naps_code"}, {"uk_air", "uk_air_name"},
    {"japan_nies", "japan_nies_code"},
};

namespace {

// Lower-case letters and dots are not in the set, so ordinary lower-case record keys such as
// 'matrix' are not taken for the name of a species block.
bool is_species_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '+' || c == '-';
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Both views point into the scanned text and are valid only while it lives; the parser copies what
// it keeps.
struct SpeciesMatch {
    std::string_view name;
    std::string_view body;
    std::size_t end;  // just past the closing "},"
};

// Where species bodies end. A body may hold one level of brace groups: it
// runs to the first closing brace that is followed by a comma, provided
// every closing brace before it is opened by a "{" after the previous one
// (and the body does not start with "}"). This is what the pattern
//   '([A-Z0-9_+-]+)':\s*\{([^}]+(?:\{[^}]*\}[^}]*)*)\},
// matches. Past a body's first closing brace the walk from one closing
// brace to the next does not depend on where the body began, so its
// outcome is remembered per brace: unclosed records cost linear time in
// all, not a scan to the end of the text each.
class BodyEnds {
public:
    // Keeps a view of the text, which must outlive this object. Both position lists come out in
    // ascending order, which the binary searches below rely on.
    explicit BodyEnds(std::string_view text) : text_(text) {
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '}') closes_.push_back(i);
            if (text[i] == '{') opens_.push_back(i);
        }
        walked_.assign(closes_.size(), kUnknown);
    }

    // The closing brace of the body that starts at `body_start`, or npos.
    std::size_t find(std::size_t body_start) {
        // Example with the text "{a{b}c},": the body starts at 1 and the closing braces are at 4
        // and 6. The one at 4 is followed by "c", but a "{" at 2 opens it, so the walk goes on to
        // the one at 6. That one has a comma after it, and the body is "a{b}c".
        const std::size_t k = first_at_or_after(closes_, body_start);
        if (k == closes_.size() || closes_[k] == body_start) return std::string_view::npos;  // none, or empty body
        if (ends_body(k)) return closes_[k];
        // The search starts one past the body's start because at least one character must come
        // before the first brace group: "{{a}b}," is no match. This first step depends on where
        // the body began, so it is done here and not remembered in walked_.
        if (!open_between(body_start + 1, closes_[k]) || k + 1 == closes_.size()) return std::string_view::npos;
        const std::ptrdiff_t end = walk_from(k + 1);
        return end < 0 ? std::string_view::npos : closes_[static_cast<std::size_t>(end)];
    }

private:
    static constexpr std::ptrdiff_t kUnknown = -2, kNone = -1;

    static std::size_t first_at_or_after(const std::vector<std::size_t>& v, std::size_t pos) {
        return static_cast<std::size_t>(std::lower_bound(v.begin(), v.end(), pos) - v.begin());
    }
    // A closing brace that is the last character of the text ends no body, as no comma can follow
    // it.
    bool ends_body(std::size_t k) const { return closes_[k] + 1 < text_.size() && text_[closes_[k] + 1] == ','; }
    // A "{" in [from, to).
    bool open_between(std::size_t from, std::size_t to) const {
        const std::size_t i = first_at_or_after(opens_, from);
        return i < opens_.size() && opens_[i] < to;
    }

    // The index of the brace that ends a body whose walk reached closing
    // brace `k` (k > 0) from the one before it; kNone when it never ends.
    std::ptrdiff_t walk_from(std::size_t k) {
        // Braces visited in this call whose outcome is still open; they all receive the same
        // result once the walk stops.
        std::vector<std::size_t> path;
        std::ptrdiff_t result = kNone;
        for (std::size_t j = k;; ++j) {
            // An earlier walk already passed here, so its outcome, kNone included, holds for this
            // walk too.
            if (walked_[j] != kUnknown) {
                result = walked_[j];
                break;
            }
            path.push_back(j);
            if (ends_body(j)) {
                result = static_cast<std::ptrdiff_t>(j);
                break;
            }
            // The comma test above comes first, since a brace that ends the body needs no "{" of
            // its own. Without a comma, the brace must close a group opened since the previous
            // closing brace, and another closing brace must remain; otherwise result stays kNone.
            if (!open_between(closes_[j - 1] + 1, closes_[j]) || j + 1 == closes_.size()) break;
        }
        for (std::size_t j : path) walked_[j] = result;
        return result;
    }

    std::string_view text_;
    std::vector<std::size_t> closes_, opens_;
    // Parallel to closes_: an index into closes_, kNone for a walk that never ends, or kUnknown
    // before the first visit. Signed so that the two markers cannot clash with an index.
    std::vector<std::ptrdiff_t> walked_;
};

// A species block "'NAME':<blanks>{BODY}," starting at `pos` (a quote).
std::optional<SpeciesMatch> species_at(std::string_view text, std::size_t pos, BodyEnds& ends) {
    // The text must be the one `ends` was built from, because positions are exchanged between the
    // two.
    std::size_t i = pos + 1;
    while (i < text.size() && is_species_char(text[i])) ++i;
    // Rejects an empty name, and checks the bounds before reading the two characters that must
    // follow the name, the quote and the colon.
    if (i == pos + 1 || i + 1 >= text.size() || text[i] != '\'' || text[i + 1] != ':') return std::nullopt;
    const std::string_view name = text.substr(pos + 1, i - pos - 1);
    i += 2;
    while (i < text.size() && is_space(text[i])) ++i;
    if (i >= text.size() || text[i] != '{') return std::nullopt;
    const std::size_t body_start = i + 1;
    const std::size_t close = ends.find(body_start);
    if (close == std::string_view::npos) return std::nullopt;
    // The closing brace and its comma are two characters, so close + 2 is where the scan resumes.
    return SpeciesMatch{name, text.substr(body_start, close - body_start), close + 2};
}

// Three alternatives share one pattern, each with its own pair of groups: 1 and 2 for a quoted
// text, 3 and 4 for a bracketed list, 5 and 6 for a run of digits and dots. The expression is
// built on the first call and reused after that.
const Regex& kv_pattern() {
    static const Regex re(R"('([^']+)':\s*'([^']*)'|'([^']+)':\s*(\[[^\]]*\])|'([^']+)':\s*([\d.]+))");
    return re;
}

// Applied to the bracketed part of a list value. Empty quotes match as well and give an empty
// item, so positions in the list are kept.
const Regex& item_pattern() {
    static const Regex re("'([^']*)'");
    return re;
}

// Which key group took part tells the kind of value. Numbers stay texts, so 'x': 1.5 is stored as
// "1.5", and a key that occurs twice keeps its last value. Nested brace groups are not kept as
// such: pairs inside them land in the same flat record.
Value parse_body(std::string_view body) {
    Value record = Value::object();
    for (const auto& m : kv_pattern().find_all(body)) {
        if (m.groups[1]) {
            record[*m.groups[1]] = m.str(2);
        } else if (m.groups.size() > 4 && m.groups[3]) {
            Value items = Value::array();
            for (const auto& item : item_pattern().find_all(m.str(4))) items.push_back(item.str(1));
            record[*m.groups[3]] = std::move(items);
        } else if (m.groups.size() > 6 && m.groups[5]) {
            record[*m.groups[5]] = m.str(6);
        }
    }
    return record;
}

// Both "\r\n" and a lone "\r" become "\n": "a\r\nb\rc" gives "a\nb\nc". The result is never longer
// than the input, so the one reservation is enough.
std::string normalise_line_ends(std::string text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out += '\n';
            // Skips the "\n" of a pair, which would otherwise be written as a second line end.
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

// A cell of a generated table: texts as they are, arrays in their printed
// form ['a', 'b'].
std::string cell_text(const Value& v) { return v.is_string() ? v.get<std::string>() : py_repr(v); }

}  // namespace

// Tries each single quote as the start of a species block. After a match the scan jumps past the
// whole block, so quoted keys inside a body are not tried as species; after a miss it moves on by
// one character only, as the next quote may open a real block. A species that appears twice keeps
// its later record.
Value parse_ghost_standards_text(std::string_view text) {
    Value species = Value::object();
    BodyEnds ends(text);
    std::size_t pos = 0;
    while ((pos = text.find('\'', pos)) != std::string_view::npos) {
        if (auto m = species_at(text, pos, ends)) {
            species[std::string(m->name)] = parse_body(m->body);
            pos = m->end;
        } else {
            ++pos;
        }
    }
    return species;
}

Value parse_ghost_standards_file(const fs::path& ghost_standards_path) {
    log::info("Parsing GHOST standards from {}", ghost_standards_path.string());
    std::error_code ec;
    // With the error code the check does not throw: a path that cannot be examined counts as not
    // found and gives an empty object, just as a missing file does.
    if (!fs::exists(ghost_standards_path, ec)) {
        log::warning("GHOST standards file not found: {}", ghost_standards_path.string());
        return Value::object();
    }
    std::string text = csv::read_text_file(ghost_standards_path);
    csv::check_utf8(text);
    Value species = parse_ghost_standards_text(normalise_line_ends(std::move(text)));
    log::info("Parsed {} chemical species from GHOST standards", species.size());
    return species;
}

// The checks run in order and the first that applies decides. Names in the direct list stay as
// they are, then come the size prefixes, then the charge signs. A prefixed name therefore keeps
// its signs: "PM10_SO4--" comes back unchanged, while "SO4--" becomes "SO4_ion".
std::string map_ghost_to_zem_variable(const std::string& ghost_species, const std::string& /*matrix*/) {
    static const std::vector<std::string> direct_map = {"O3",  "NO2", "NO",   "SO2",   "CO",
                                                        "CH4", "NH3", "PM10", "PM2.5", "PM1"};
    for (const auto& d : direct_map) {
        if (ghost_species == d) return ghost_species;
    }
    // Removes every occurrence of the prefix and puts one back in front, so "PM10_PM10_SO4" gives
    // "PM10_SO4" and a name with a single prefix is unchanged.
    auto strip_prefix_everywhere = [&](const std::string& prefix) {
        std::string rest;
        std::size_t start = 0, pos;
        while ((pos = ghost_species.find(prefix, start)) != std::string::npos) {
            rest.append(ghost_species, start, pos - start);
            start = pos + prefix.size();
        }
        rest.append(ghost_species, start);
        return prefix + rest;
    };
    if (ghost_species.starts_with("PM10_")) return strip_prefix_everywhere("PM10_");
    if (ghost_species.starts_with("PM2.5_")) return strip_prefix_everywhere("PM2.5_");
    if (ghost_species.ends_with("++") || ghost_species.ends_with("--") || ghost_species.ends_with("-")) {
        std::size_t end = ghost_species.size();
        while (end > 0 && (ghost_species[end - 1] == '+' || ghost_species[end - 1] == '-')) --end;
        return ghost_species.substr(0, end) + "_ion";
    }
    return ghost_species;
}

// An empty result means that no species has a name in this network and no file was written; real
// failures are thrown. The whole table is built in memory first, so an exception raised by a
// record leaves an existing table untouched.
std::optional<fs::path> generate_ghost_network_table(const Value& species_dict, const std::string& network_name,
                                                     const std::string& network_mapping_key,
                                                     const fs::path& output_dir) {
    // Done before any row is known, so the folder exists even when the network turns out to have
    // no variables.
    fs::create_directories(output_dir);
    const fs::path output_file = output_dir / ("ghost_" + network_name + "_variables.csv");

    const csv::WriteDialect dialect{.line_end = "\r\n"};
    std::string body = csv::format_record(
        std::vector<std::string>{"variable", "native_name", "unit", "coordinate_time", "coordinate_lat",
                                 "coordinate_lon", "coordinate_lev", "description"},
        dialect);
    std::size_t rows = 0;
    for (const auto& [species, record] : species_dict.items()) {
        std::vector<std::string> names;
        // The name may be a single text or a list of them. Only the first is written, and a
        // species whose first name is empty is left out even if later ones are not.
        const Value value = get(record, network_mapping_key, Value::array());
        if (value.is_string()) {
            if (!value.get<std::string>().empty()) names.push_back(value.get<std::string>());
        } else if (value.is_array()) {
            for (const auto& item : value) names.push_back(cell_text(item));
        }
        if (names.empty() || names.front().empty()) continue;

        // A record without a matrix counts as "gas". One whose matrix was parsed as a list stops
        // this network's table with an error.
        const Value matrix = get(record, "matrix", "gas");
        if (!matrix.is_string()) {
            throw TypeError(fmt::format("matrix of species {} must be a text, got {}", species, py_repr(matrix)));
        }
        // The cells must stay in the order of the header record above, as nothing else ties a
        // value to its column.
        const std::vector<std::string> row = {
            map_ghost_to_zem_variable(species, matrix.get<std::string>()),
            names.front(),
            cell_text(get(record, "standard_units", "unknown")),
            "time",
            "latitude",
            "longitude",
            "unknown",
            cell_text(get(record, "long_parameter_name", species)),
        };
        body += csv::format_record(row, dialect);
        ++rows;
    }
    if (rows == 0) {
        log::warning("No variables found for network {}", network_name);
        return std::nullopt;
    }

    // Written beside the target and renamed over it, so that readers never
    // see a half-written table.
    write_file_atomically(output_file, body);
    log::info("Generated {} table: {} ({} variables)", network_name, output_file.string(), rows);
    return output_file;
}

// An empty result covers a missing standards file, a file with no species and networks without any
// table. `failed` may be null; it receives the networks that threw, not those that merely had no
// variables.
std::vector<fs::path> generate_all_ghost_tables(const fs::path& ghost_software_dir, const fs::path& output_dir,
                                                std::vector<std::string>* failed) {
    const fs::path standards = ghost_software_dir / "processing_modules" / "GHOST_standards.py";
    std::error_code ec;
    if (!fs::exists(standards, ec)) {
        log::error("GHOST standards file not found: {}", standards.string());
        return {};
    }
    const Value species = parse_ghost_standards_file(standards);
    if (species.empty()) {
        log::error("Failed to parse GHOST standards");
        return {};
    }
    std::vector<fs::path> generated_files;
    for (const auto& [network, key] : networks) {
        // Caught inside the loop so that one network's error does not cost the others their
        // tables.
        try {
            if (auto path = generate_ghost_network_table(species, network, key, output_dir)) {
                generated_files.push_back(*path);
            }
        } catch (const std::exception& e) {
            log::error("Error generating table for {}: {}", network, e.what());
            if (failed) failed->push_back(network);
        }
    }
    log::info("Generated {} GHOST network tables", generated_files.size());
    return generated_files;
}

// Returns true as soon as one table was written, even if other networks failed; a caller that
// needs all of them must also look at `failed`. A folder passed in is used as given, with no
// search elsewhere if it is missing.
bool integrate_ghost_with_zem(const fs::path& zem_home, const std::optional<fs::path>& ghost_software_dir,
                              std::vector<std::string>* failed) {
    std::error_code ec;
    std::optional<fs::path> software = ghost_software_dir;
    // Where the software was looked for, for the warning when it is not there.
    std::vector<fs::path> possible_locations;
    if (!software) {
        // Only places the user owns: a developer folder in the home, and the
        // folder beside the tool home.
        if (const std::string home = home_dir(); !home.empty()) {
            possible_locations.push_back(fs::path(home) / "work" / "dev" / "ToDo" / "GHOST_software");
        }
        possible_locations.push_back(zem_home.parent_path() / "dev" / "ToDo" / "GHOST_software");
        // The first existing folder wins, so the one in the user's home goes before the one beside
        // the tool home.
        for (const auto& loc : possible_locations) {
            if (fs::exists(loc, ec)) {
                software = loc;
                break;
            }
        }
    } else {
        possible_locations.push_back(*software);
    }
    if (!software || !fs::exists(*software, ec)) {
        std::vector<std::string> places;
        for (const auto& loc : possible_locations) places.push_back(loc.string());
        log::warning("GHOST software directory not found in any expected location (looked in: {})",
                     fmt::join(places, ", "));
        log::info("Skipping GHOST integration");
        return false;
    }
    const fs::path output_dir = zem_home / "config" / "tables" / "obs_database";
    log::info("Integrating GHOST with ZEM...");
    log::info("GHOST software: {}", software->string());
    log::info("Output directory: {}", output_dir.string());
    if (!fs::exists(*software, ec)) {
        log::warning("GHOST software directory not found: {}", software->string());
        log::info("Skipping GHOST integration");
        return false;
    }
    // Errors of single networks have been dealt with further down; what arrives here comes from
    // the shared steps, such as reading the standards file, and ends the integration without a
    // table.
    try {
        const auto tables = generate_all_ghost_tables(*software, output_dir, failed);
        if (tables.empty()) {
            log::warning("No GHOST tables generated");
            return false;
        }
        log::info("Successfully integrated GHOST: {} network tables created", tables.size());
        for (const auto& t : tables) log::info("  - {}", t.filename().string());
        return true;
    } catch (const std::exception& e) {
        log::error("Error integrating GHOST: {}", e.what());
        return false;
    }
}

int run_ghost_specs(int argc, char** argv, std::ostream& out, std::ostream& err) {
    static const char* const help =
        "usage: zem-ghost-specs [-h] [--version] [--] [ZEM_HOME]\n"
        "\n"
        "Generates the GHOST network tables of the tool home ZEM_HOME (default\n"
        "~/zem) into ZEM_HOME/config/tables/obs_database from the standards file of\n"
        "the GHOST software (~/work/dev/ToDo/GHOST_software, or dev/ToDo/GHOST_software\n"
        "beside the tool home). A ZEM_HOME that begins with \"-\" follows \"--\".\n"
        "\n"
        "options:\n"
        "  -h, --help    show this help and exit\n"
        "  --version     show the version and exit\n"
        "\n"
        "exit status: 0 tables generated, 1 none generated, 2 misuse\n";
    std::vector<std::string> operands;
    // A returned status means the run ends here with that exit code; otherwise the operands are
    // filled in and work goes on.
    if (const auto status = read_command_line(argc, argv, "zem-ghost-specs", help, operands, out, err)) return *status;
    // One tool home: a path cut in two by the shell (a blank in it, not
    // quoted) would write the tables under its first part.
    if (operands.size() > 1) return misuse(err, "zem-ghost-specs", "unexpected argument '" + operands[1] + "'");
    log::ConsoleScope console(err, log::Level::info);
    fs::path zem_home;
    if (!operands.empty()) {
        zem_home = operands.front();
    } else {
        zem_home = fs::path(home_dir()) / "zem";
    }
    out << "Testing GHOST integration with ZEM_HOME=" << zem_home.string() << "\n";
    std::vector<std::string> failed;
    const bool written = integrate_ghost_with_zem(zem_home, std::nullopt, &failed);
    // A network whose table could not be written fails the program, though
    // the others' tables are there.
    if (written && !failed.empty()) {
        // Reached only when some tables exist. If every network failed, `written` is false and the
        // plain failure message below is printed instead; both give status 1.
        out << "\n✗ GHOST integration incomplete: no table for " << join(failed, ", ") << "\n";
        return 1;
    }
    if (written) {
        out << "\n✓ GHOST integration successful!\n";
        return 0;
    }
    out << "\n✗ GHOST integration failed\n";
    return 1;
}

}  // namespace zem::ghost_specs

/*
 * Parses INI text into sections of lower-cased keys and answers lookups on them, expanding
 * %(name)s references on request. read_string() fills sections_ and, for [DEFAULT], the separate
 * defaults_, storing values unexpanded. Lookups go through find(), which tries the section first
 * and the defaults second; get() then passes the raw text to interpolate(), which calls find()
 * again for each reference. Expansion happens at lookup, so a value may refer to a key that stands
 * later in the text.
 */
#include "zem/base/ini.hpp"

#include <fmt/format.h>

#include "zem/base/text.hpp"

namespace zem::ini {

namespace {

// Leading white space, counted in bytes.
std::size_t indent_of(const std::string& line) {
    return line.size() - py_lstrip(line).size();
}

}  // namespace

// What was stored before a ParseError stays in the parser. A second call adds to the same
// sections_, so a section name read earlier counts as a repeat there, while default_seen starts
// afresh.
void Parser::read_string(std::string_view text, const std::string& source) {
    Section* current = nullptr;
    std::string current_name;
    std::string* value = nullptr;  // the last key's value, for continuations
    std::size_t key_indent = 0;
    bool default_seen = false;
    std::size_t lineno = 0;
    auto fail = [&](const std::string& what) {
        throw ParseError(fmt::format("{} [line {:2}]: {}", source, lineno, what));
    };

    for (const std::string& line : split_lines(text)) {
        ++lineno;
        const std::string stripped = py_strip(line);
        // Skipped before the continuation test, so a blank or comment line inside a multi-line
        // value neither ends it nor becomes part of it.
        if (stripped.empty() || stripped[0] == '#' || stripped[0] == ';') continue;
        const std::size_t indent = indent_of(line);
        // Must come before the header and key tests: a line indented deeper than its key is value
        // text even if it reads "[x]" or "a = b". After a header, value is null, so an indented
        // first key is still taken as a key.
        if (current && value && indent > key_indent) {
            *value += "\n" + stripped;
            continue;
        }
        if (stripped[0] == '[') {
            // The last ']' closes the name: "[a]b]" names "a]b", and text after that bracket is
            // ignored. "[]" has close == 1 and falls through to be read as a key line.
            const auto close = stripped.rfind(']');
            if (close != std::string::npos && close > 1) {
                const std::string name = stripped.substr(1, close - 1);
                const bool repeated = name == "DEFAULT" ? default_seen : sections_.contains(name);
                if (repeated) fail(fmt::format("section {} already exists", bounded_repr(name)));
                if (name == "DEFAULT") {
                    default_seen = true;
                    current = &defaults_;
                } else {
                    current = &sections_[name];
                }
                current_name = name;
                value = nullptr;
                continue;
            }
        }
        if (!current) fail(fmt::format("no section header before {}", bounded_repr(line)));
        // The first of either separator splits the line, so "url: a=b" gives key "url" and value
        // "a=b".
        const auto sep = stripped.find_first_of("=:");
        if (sep == std::string::npos) fail(bounded_repr(line));
        const std::string key = py_lower(py_rstrip(std::string_view(stripped).substr(0, sep)));
        if (key.empty()) fail(bounded_repr(line));
        if (current->contains(key)) {
            fail(fmt::format("option {} in section {} already exists", bounded_repr(key), bounded_repr(current_name)));
        }
        // An empty value is stored as "". The pointer is renewed at each insertion, so a
        // continuation line appends to the key just stored.
        value = &((*current)[key] = py_strip(std::string_view(stripped).substr(sep + 1)));
        key_indent = indent;
    }
}

std::vector<std::string> Parser::sections() const {
    std::vector<std::string> out;
    for (const auto& [name, section] : sections_) out.push_back(name);
    return out;
}

bool Parser::has_section(const std::string& section) const { return sections_.contains(section); }

// The section's own keys come first, then the defaults it doesn't override, so no key appears
// twice. "DEFAULT" throws KeyError here, as it is never kept in sections_.
std::vector<std::string> Parser::options(const std::string& section) const {
    auto it = sections_.find(section);
    if (it == sections_.end()) throw KeyError(fmt::format("No section: {}", bounded_repr(section)));
    std::vector<std::string> out;
    for (const auto& [key, value] : it->second) out.push_back(key);
    for (const auto& [key, value] : defaults_) {
        if (!it->second.contains(key)) out.push_back(key);
    }
    return out;
}

// An unknown section gives null without trying the defaults; "DEFAULT" itself searches them alone.
// Only the key is lower-cased, so section names must match exactly.
const std::string* Parser::find(const std::string& section, const std::string& key) const {
    const std::string k = py_lower(key);
    if (auto it = sections_.find(section); it != sections_.end()) {
        if (auto v = it->second.find(k); v != it->second.end()) return &v->second;
    } else if (section != "DEFAULT") {
        return nullptr;
    }
    if (auto v = defaults_.find(k); v != defaults_.end()) return &v->second;
    return nullptr;
}

// False for "DEFAULT", even for keys that get_raw() would return from it.
bool Parser::has_option(const std::string& section, const std::string& key) const {
    return sections_.contains(section) && find(section, key) != nullptr;
}

std::string Parser::get_raw(const std::string& section, const std::string& key) const {
    if (!sections_.contains(section) && section != "DEFAULT") {
        throw KeyError(fmt::format("No section: {}", bounded_repr(section)));
    }
    const std::string* v = find(section, key);
    if (!v) throw KeyError(fmt::format("No option {} in section: {}", bounded_repr(py_lower(key)), bounded_repr(section)));
    return *v;
}

std::string Parser::get(const std::string& section, const std::string& key) const {
    return interpolate(section, py_lower(key), get_raw(section, key), 1);
}

// References are looked up in the section first asked for, even inside a default: with base=/a and
// path=%(base)s/x in DEFAULT, a section that sets base=/b gets path "/b/x". Keys that refer to
// each other in a circle end at the depth limit.
std::string Parser::interpolate(const std::string& section, const std::string& key, const std::string& value,
                                int depth) const {
    if (depth > max_interpolation_depth) {
        throw InterpolationError(fmt::format(
            "Recursion limit exceeded in value substitution: option {} in section {} contains an interpolation key "
            "which cannot be substituted in {} steps. Raw value: {}",
            bounded_repr(key), bounded_repr(section), max_interpolation_depth, bounded_repr(value)));
    }
    std::string out;
    std::size_t i = 0;
    while (i < value.size()) {
        const auto pct = value.find('%', i);
        if (pct == std::string::npos) {
            out.append(value, i, std::string::npos);
            break;
        }
        out.append(value, i, pct - i);
        if (pct + 1 < value.size() && value[pct + 1] == '%') {
            out += '%';
            i = pct + 2;
            continue;
        }
        if (pct + 1 < value.size() && value[pct + 1] == '(') {
            const auto close = value.find(')', pct + 2);
            // The name can't be empty and ')' must be followed by 's'. For "%(a)s", pct is 0 and
            // close is 3, so the name is the 1 byte at 2 and scanning resumes at 5.
            if (close == std::string::npos || close == pct + 2 || close + 1 >= value.size() || value[close + 1] != 's') {
                throw InterpolationError(
                    fmt::format("bad interpolation variable reference {}", bounded_repr(value.substr(pct))));
            }
            const std::string ref = py_lower(value.substr(pct + 2, close - pct - 2));
            const std::string* target = find(section, ref);
            if (!target) {
                throw InterpolationError(fmt::format(
                    "Bad value substitution: option {} in section {} contains an interpolation key {} which is not "
                    "a valid option name. Raw value: {}",
                    bounded_repr(key), bounded_repr(section), bounded_repr(ref), bounded_repr(value)));
            }
            // Text without '%' is copied without using up a level of depth. Inserted text isn't
            // scanned again, so a '%' that came from "%%" in the target stays literal.
            out += target->find('%') == std::string::npos ? *target : interpolate(section, ref, *target, depth + 1);
            i = close + 2;
            continue;
        }
        // Reached also when '%' is the last byte: "50%" throws, while "50%%" gives "50%".
        throw InterpolationError(
            fmt::format("'%' must be followed by '%' or '(', found: {}", bounded_repr(value.substr(pct))));
    }
    return out;
}

}  // namespace zem::ini

#pragma once
// INI-style sections: "[name]" headers, "key = value" or "key: value" lines,
// "#" and ";" comment lines, indented continuation lines, a "DEFAULT"
// section whose keys every section sees, and "%(key)s" references expanded
// when a value is read.
//
// Reading rules:
// - Lines whose text, without surrounding white space, begins with "#" or
//   ";" are comments; empty lines are skipped; "#" or ";" later in a line is
//   part of the value.
// - Section names are kept as written and compared with case.
// - In a key line the first "=" or ":" separates key and value; the key is
//   trimmed and lower-cased, the value trimmed.
// - A line indented further than the key line before it continues that
//   key's value (joined with "\n").
// - ParseError: a non-comment line before the first header, a line that is
//   neither comment, header, key line nor continuation, a repeated header, a
//   key repeated within a section.
// - get(): "%(name)s" becomes the value of `name` in the same section or in
//   DEFAULT, "%%" a single "%". Any other "%", a missing key, or references
//   nested deeper than 10 levels (a cycle included) make that read fail with
//   InterpolationError.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tsl/ordered_map.h>

#include "zem/base/errors.hpp"

namespace zem::ini {

class ParseError : public ValueError {
public:
    using ValueError::ValueError;
    const char* type_name() const noexcept override { return "ParseError"; }
};

class InterpolationError : public ValueError {
public:
    using ValueError::ValueError;
    const char* type_name() const noexcept override { return "InterpolationError"; }
};

class Parser {
public:
    static constexpr int max_interpolation_depth = 10;

    // Adds the sections of `text`; `source` names it in error messages.
    void read_string(std::string_view text, const std::string& source = "<string>");

    // Sections other than DEFAULT, in order of appearance.
    std::vector<std::string> sections() const;
    bool has_section(const std::string& section) const;
    // The section's keys, then DEFAULT's keys it does not have.
    std::vector<std::string> options(const std::string& section) const;
    bool has_option(const std::string& section, const std::string& key) const;
    // The value with references expanded (KeyError for a missing section or key).
    std::string get(const std::string& section, const std::string& key) const;
    // The value as read.
    std::string get_raw(const std::string& section, const std::string& key) const;

private:
    using Section = tsl::ordered_map<std::string, std::string>;
    const std::string* find(const std::string& section, const std::string& key) const;
    std::string interpolate(const std::string& section, const std::string& key, const std::string& value,
                            int depth) const;

    Section defaults_;
    tsl::ordered_map<std::string, Section> sections_;
};

}  // namespace zem::ini

#pragma once
// What the units of the run configuration share: the keys of each kind, the
// way a refusal shows a value, and the checks made before the run starts
// (run_checks.cpp).
#include <optional>
#include <string>
#include <vector>

#include "zem/base/config.hpp"
#include "zem/evaluation/driver.hpp"

namespace zem::driver::detail {

// The switches of the run (true or false).
const std::vector<std::string>& flag_keys();

// Keys that hold a text; null leaves the key unset.
const std::vector<std::string>& text_keys();

// Keys that hold a number: the least and the greatest value each may take.
struct NumberKey {
    std::string key;
    std::optional<double> least, most;
};
const std::vector<NumberKey>& number_keys();

// A value as the one-line refusals show it, cut when long.
std::string shown(const Value& v);

// The refusal of a name that is not a plain name.
std::string not_plain_name(const std::string& key, const std::string& name);

// A text that becomes part of a file name holds no '/' and no NUL character.
void check_name_part(const std::string& key, const std::string& name);

// Every key the steps read that run_settings does not work out itself: a
// value that cannot serve is refused (ValueError naming the key and what it
// may hold).
void check_step_keys(const Value& config);

// Switches that only make sense together: a combination under which the
// run could not do what it was asked is refused in one line naming the keys.
void check_key_combinations(const Value& config, const RunSettings& s);

}  // namespace zem::driver::detail

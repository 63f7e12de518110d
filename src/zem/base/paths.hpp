#pragma once
// Path helpers: names from outside that must stay one path component, and
// the expansions of "~" and "$VAR" that users write in configuration.
#include <filesystem>
#include <string>
#include <string_view>

#include "zem/base/errors.hpp"

namespace zem {

// True when `name` can be used as one path component: not empty, not "."
// or "..", and without "/" or NUL.
bool is_single_component(std::string_view name);

// Throws ValueError with the text `message()` returns when `name` is not
// one path component (is_single_component). Each caller words its own
// message; `message` is called only for a name that fails.
template <class Message>
void require_single_component(std::string_view name, const Message& message) {
    if (!is_single_component(name)) throw ValueError(message());
}

// "~" and "~/..." become the user's home folder; "~user/..." that user's
// home. Anything else, or an unknown user, is returned unchanged.
std::string expanduser(std::string_view path);

// "$NAME" and "${NAME}" become the variable's value; unknown variables
// stay as written.
std::string expandvars(std::string_view text);

// The user's home folder: $HOME when set and not empty, else the password
// database; empty when neither knows.
std::string home_dir();

}  // namespace zem

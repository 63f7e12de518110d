// Log lines of the style module. Temporary stand-in until zem::log lands.
#include <cstdio>

#include <fmt/format.h>

#include "zem/support/style_detail.hpp"

namespace zem::style::detail {

void emit_warning(const std::string& message) { fmt::print(stderr, "WARNING: {}\n", message); }
void emit_debug(const std::string&) {}

}  // namespace zem::style::detail

#include "zem/support/version.hpp"

// Set for this file alone by src/zem/support/CMakeLists.txt, so a new
// version recompiles nothing else.
#if !defined(ZEM_VERSION_TEXT) || !defined(ZEM_RELEASE_DATE_TEXT) || !defined(ZEM_DISTRIBUTION_TEXT)
#error "the build must define ZEM_VERSION_TEXT, ZEM_RELEASE_DATE_TEXT and ZEM_DISTRIBUTION_TEXT"
#endif

namespace zem::version {

constinit const std::string_view ZEM_VERSION = ZEM_VERSION_TEXT;
constinit const std::string_view ZEM_RELEASE_DATE = ZEM_RELEASE_DATE_TEXT;
constinit const std::string_view ZEM_DISTRIBUTION = ZEM_DISTRIBUTION_TEXT;

}  // namespace zem::version

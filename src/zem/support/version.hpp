#pragma once
// zem::version: the version texts of this build (shown in the run banner
// and in file attributes). Their values are fixed by the build: the version
// is the CMake project version, the release date is set beside
// it in the top CMakeLists.txt (update both together), and the distribution is the cache
// variable ZEM_DISTRIBUTION ("standard" unless a build sets another).
#include <string_view>

namespace zem::version {

extern const std::string_view ZEM_VERSION;       // "0.1.0"
extern const std::string_view ZEM_RELEASE_DATE;  // "YYYY-MM-DD"
extern const std::string_view ZEM_DISTRIBUTION;  // "standard"

}  // namespace zem::version

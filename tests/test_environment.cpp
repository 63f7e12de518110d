// Linked into every test program: before any test runs, the caches (the
// coastlines among others) are pointed into the test area, so that no test
// reads or writes the user's own.
#include "test_helpers.hpp"

namespace {

const bool scratch_cache = [] {
    zem_test::use_scratch_cache();
    return true;
}();

}  // namespace

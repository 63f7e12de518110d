// libFuzzer entry for the GRIB reader: each input is the whole content of a
// file handed to open_grib. Errors zem reports are the expected outcome of
// a malformed file; anything else (a crash, a sanitizer report, a hang, an
// allocation past -rss_limit_mb) is a finding.
//
//     cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang \
//       -DCMAKE_CXX_COMPILER=clang++ -DZEM_BUILD_FUZZ=ON -DZEM_BUILD_TESTS=OFF \
//       -DZEM_SANITIZE=address,undefined
//     cmake --build build-fuzz --target grib_fuzz
//     build-fuzz/fuzz/grib_fuzz -rss_limit_mb=2048 -timeout=10 corpus/ seeds/
// where seeds/ holds a few GRIB files (the ecCodes samples regular_ll_*,
// regular_gg_*).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "zem/base/errors.hpp"
#include "zem/data/grib.hpp"

namespace {

// One scratch file per fuzzing process, rewritten for every input. After a
// crash it holds the input that caused it.
const std::string& scratch_path() {
    static const std::string path = "/tmp/zem-grib-fuzz-" + std::to_string(::getpid()) + ".grib";
    // Registered after `path` is built, so it runs before `path` is destroyed.
    static const bool cleanup = std::atexit([] { std::remove(scratch_path().c_str()); }) == 0;
    (void)cleanup;
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string& path = scratch_path();
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) std::abort();
    if (size && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);
    try {
        (void)zem::open_grib(path);
    } catch (const zem::Error&) {
        // A malformed file refused with zem's own error: the wanted outcome.
    }
    return 0;
}

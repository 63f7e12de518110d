#pragma once
// The evaluation driver run in the test's own process, as the zem-py
// program would run it.
#include <sstream>
#include <string>
#include <vector>

#include "zem/base/log.hpp"
#include "zem/evaluation/driver.hpp"

namespace zem_test {

struct ProgramRun {
    int status;
    std::string out;
    std::string err;
};

// zem-py with these arguments; the log is reset afterwards.
inline ProgramRun zem_py(std::vector<std::string> args) {
    args.insert(args.begin(), "zem-py");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    std::ostringstream out, err;
    const int status = zem::driver::run_zem_py(static_cast<int>(argv.size()), argv.data(), out, err);
    zem::log::testing::reset();
    return {status, out.str(), err.str()};
}

}  // namespace zem_test

#pragma once
// The main() of every zem program: runs the program's in-process entry with
// the standard streams and turns what escapes it into an exit status.
#include <iostream>
#include <ostream>

#include "zem/base/errors.hpp"

namespace zem {

using ProgramEntry = int (*)(int argc, char** argv, std::ostream& out, std::ostream& err);

inline int run_program(ProgramEntry entry, int argc, char** argv) {
    try {
        return entry(argc, argv, std::cout, std::cerr);
    } catch (const ExitRequest& e) {
        return e.code;
    } catch (const std::exception& e) {
        std::cerr << trace_text(e) << "\n";
        return 1;
    } catch (...) {
        std::cerr << "unknown error\n";
        return 1;
    }
}

}  // namespace zem

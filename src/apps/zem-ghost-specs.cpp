// Generates the GHOST network tables of a tool home (first argument, or
// ~/zem) from the GHOST software's standards file.
#include <iostream>

#include "zem/base/errors.hpp"
#include "zem/ghost_specs.hpp"

int main(int argc, char** argv) {
    try {
        return zem::ghost_specs::run_ghost_specs(argc, argv, std::cout, std::cerr);
    } catch (const zem::ExitRequest& e) {
        return e.code;
    } catch (const std::exception& e) {
        std::cerr << zem::trace_text(e) << "\n";
        return 1;
    } catch (...) {
        std::cerr << "unknown error\n";
        return 1;
    }
}

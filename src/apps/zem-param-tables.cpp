// Self-test of the parameter tables: reads the tool home's parameter
// database and HAMM7 table and prints what it found.
#include <iostream>

#include "zem/base/errors.hpp"
#include "zem/param_tables.hpp"

int main(int argc, char** argv) {
    try {
        return zem::param_tables::run_param_tables(argc, argv, std::cout, std::cerr);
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

/*
 * Turns an exception into one line of trace text, telling zem's errors apart by a run-time cast.
 */
#include "zem/base/errors.hpp"

namespace zem {

std::string trace_text(const std::exception& e) {
    if (const auto* z = dynamic_cast<const Error*>(&e)) {
        std::string out = z->type_name();
        out += ": ";
        return out += z->what();
    }
    std::string out = "Error: ";
    return out += e.what();
}

}  // namespace zem

#include "zem/base/errors.hpp"

namespace zem {

std::string trace_text(const std::exception& e) {
    if (const auto* z = dynamic_cast<const Error*>(&e)) {
        return std::string(z->type_name()) + ": " + z->what();
    }
    return std::string("Error: ") + e.what();
}

}  // namespace zem

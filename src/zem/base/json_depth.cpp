// The nesting bound of the JSON texts zem reads.
#include "zem/base/json_depth.hpp"

namespace zem {

std::optional<std::size_t> json_too_deep(std::string_view text) {
    std::size_t depth = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        switch (text[i]) {
            case '"':
                // to the closing quote, over escaped characters
                for (++i; i < text.size() && text[i] != '"'; ++i) {
                    // A backslash takes the next byte with it, so in "a\"[" the inner quote does
                    // not end the string and the bracket stays uncounted.
                    if (text[i] == '\\') ++i;
                }
                break;
            case '[':
            case '{':
                // The 64th open level passes; the 65th gives its offset.
                if (++depth > kMaxJsonDepth) return i;
                break;
            case ']':
            case '}':
                // An unmatched closer leaves the depth at 0, where decrementing would wrap round.
                if (depth > 0) --depth;
                break;
            default: break;
        }
    }
    return std::nullopt;
}

Value parse_json_or_discarded(std::string_view text) {
    if (json_too_deep(text)) return Value(Value::value_t::discarded);
    return Value::parse(text.begin(), text.end(), nullptr, false);
}

}  // namespace zem

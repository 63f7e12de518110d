#pragma once
// An insertion-ordered hash map whose move never throws.
//
// tsl::ordered_map keeps its values in a std::deque by default, whose move
// may allocate and is therefore not noexcept: a std::vector of such maps
// (or of structures holding them) copies every element when it grows. With
// the values in a std::vector the map moves without throwing. Insertion may
// then move the stored values, so references into the map do not survive
// an insertion (lookups by key are unaffected).
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include <tsl/ordered_map.h>

namespace zem {

template <class Key, class T, class Hash = std::hash<Key>, class KeyEqual = std::equal_to<Key>>
class OrderedMap
    : public tsl::ordered_map<Key, T, Hash, KeyEqual, std::allocator<std::pair<Key, T>>, std::vector<std::pair<Key, T>>> {
    using Base =
        tsl::ordered_map<Key, T, Hash, KeyEqual, std::allocator<std::pair<Key, T>>, std::vector<std::pair<Key, T>>>;

public:
    using Base::Base;
    OrderedMap() = default;
    OrderedMap(const OrderedMap&) = default;
    OrderedMap(OrderedMap&&) noexcept = default;
    OrderedMap& operator=(const OrderedMap&) = default;
    // tsl's move assignment swaps and clears, neither of which throws, but
    // is not declared noexcept.
    OrderedMap& operator=(OrderedMap&& other) noexcept {
        Base::swap(other);
        other.clear();
        return *this;
    }
};

}  // namespace zem

#pragma once
// The set operations that SortedSet's union, intersection, difference and
// symmetric_difference select, from the Python methods down to the store walks.

#include <cstdint>

namespace tolvenmark::brivantile::py {

enum algebra_t : std::uint8_t {
    union_k = 0,
    intersection_k = 1,
    difference_k = 2,
    symmetric_difference_k = 3,
};

} // namespace tolvenmark::brivantile::py

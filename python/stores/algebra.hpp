#pragma once
// The set operations that SortedSet's union, intersection, difference and
// symmetric_difference select, from the Python methods down to the store walks.

#include <cstddef>
#include <cstdint>

namespace tolvenmark::brivantile::py {

enum algebra_t : std::uint8_t {
    union_k = 0,
    intersection_k = 1,
    difference_k = 2,
    symmetric_difference_k = 3,
};

// Whether every member of the first store is in the second, with both stores' sizes counted
// under the same locks as the walk: every comparison of two sets (`<`, `==`, ...) is decided
// from these three at one moment of both operands.
struct subset_relation_t {
    bool first_within_second = true;
    std::size_t first_size = 0;
    std::size_t second_size = 0;
};

} // namespace tolvenmark::brivantile::py

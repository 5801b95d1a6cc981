#pragma once
// Where the next step of an ordered cursor starts, and whether it stops before an upper
// bound. Shared by the locked store's cursor and the partitioned store's merged cursor.

#include <cstdint>

namespace tolvenmark::brivantile {

// Where the next read of an ordered cursor starts.
enum cursor_seed_t : std::uint8_t {
    the_smallest_k = 0,     // at the smallest key
    the_given_bound_k = 1,  // at the first key not less than the position
    past_the_last_k = 2,    // at the first key greater than the position
};
static_assert(sizeof(cursor_seed_t) == 1);

// Whether an ordered cursor stops before an upper bound.
enum cursor_limit_t : std::uint8_t {
    the_whole_keyspace_k = 0,  // no upper bound
    up_to_the_bound_k = 1,     // keys not less than the bound end the walk
};
static_assert(sizeof(cursor_limit_t) == 1);

} // namespace tolvenmark::brivantile

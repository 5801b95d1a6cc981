#pragma once
// The isolation level a store delivers. The snapshot store is one template for the three
// multiversion levels and takes its level as a template argument.

#include <cstdint>

namespace tolvenmark::brivantile {

enum isolation_t : std::uint8_t {
    read_committed_k = 0,
    monotonic_atomic_view_k = 1,
    snapshot_k = 2,
    serializable_k = 3,
    strict_serializable_k = 4,
};
static_assert(sizeof(isolation_t) == 1);

} // namespace tolvenmark::brivantile

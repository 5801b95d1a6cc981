#pragma once
// Which clock a sharing layer keeps for its isolation stores. Snapshot stores read and
// commit through a `snapshot_clock_t`, and the 16 partitions of a partitioned snapshot
// store share one, owned by the partitioned store, so generations, stamps and snapshots
// are common to all of them. Monotonic stores keep their own counters and need none: they
// get `no_clock_t`, an empty type that takes no storage, whose lease is itself.

#include <type_traits>

#include "brivantile/snapshot_clock.hpp"

namespace tolvenmark::brivantile {

struct no_clock_t {
    using snapshot_lease_t = no_clock_t;
};

// A store that can be pointed at a clock it does not own shares one when partitioned.
template <typename store_type_>
concept shares_a_clock = requires(store_type_& store, snapshot_clock_t& clock) { store.attach_clock(clock); };

template <typename store_type_>
struct shared_clock_of {
    using type = no_clock_t;
};
template <shares_a_clock store_type_>
struct shared_clock_of<store_type_> {
    using type = snapshot_clock_t;
};
template <typename store_type_>
using shared_clock_of_t = typename shared_clock_of<store_type_>::type;

} // namespace tolvenmark::brivantile

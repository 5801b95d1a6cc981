#pragma once
// A sharing layer's isolation stores, for tests that count what each of them holds.

#include <cstddef>
#include <cstdint>

#include "support/store_testing.hpp"

namespace tolvenmark::brivantile::testing {

// Calls `visit` with each isolation store of the layer.
template <typename S, typename visitor_type_>
void for_each_part(S const& store, visitor_type_&& visit) {
    if constexpr (partitioned_v<S>) {
        for (std::size_t i = 0; i != S::partitions_k; ++i) visit(store.partition(i));
    } else {
        visit(store.inner_store());
    }
}

// Every version held, of any kind.
template <typename S>
std::uint64_t stored_versions(S const& store) {
    std::uint64_t versions = 0;
    for_each_part(store, [&](auto const& part) { versions += part.entries().size(); });
    return versions;
}

// The tombstones held.
template <typename S>
std::uint64_t stored_tombstones(S const& store) {
    std::uint64_t tombstones = 0;
    for_each_part(store, [&](auto const& part) {
        for (auto const& version : part.entries()) tombstones += version.presence == erased_k;
    });
    return tombstones;
}

} // namespace tolvenmark::brivantile::testing

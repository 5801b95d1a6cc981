// Every composition the module builds models the store contract: {hash table, AVL tree} x
// {map, set} x {monotonic, snapshot, serializable, strict serializable} x {locked,
// partitioned}, over the module's own key and entry types. The checks run at compile time;
// a composition that stops agreeing fails to build, and the message names it.

#include <gtest/gtest.h>

#include <cstddef>

#include "brivantile/store_contract.hpp"
#include "support/store_testing.hpp"

namespace tolvenmark::brivantile {
namespace {

using namespace testing;

template <typename... types_>
struct type_list {};

// The level a composition reports: a partitioned monotonic store delivers read committed,
// since its partitions publish under counters of their own.
template <typename layer_type_>
constexpr isolation_t expected_isolation() {
    using inner_t = typename layer_type_::inner_store_t;
    if constexpr (requires { layer_type_::partitions_k; })
        return inner_t::isolation_k == monotonic_atomic_view_k ? read_committed_k : inner_t::isolation_k;
    else
        return inner_t::isolation_k;
}

template <typename layer_type_>
constexpr bool check_composition() {
    using inner_t = typename layer_type_::inner_store_t;
    static_assert(isolation_store<inner_t>);
    static_assert(sharing_layer<layer_type_>);
    static_assert(layer_type_::isolation_k == expected_isolation<layer_type_>());
    if constexpr (inner_t::is_ordered_k) {
        static_assert(ordered_isolation_store<inner_t>);
        static_assert(ordered_sharing_layer<layer_type_>);
    } else {
        // Hashed stores offer no ordered operation at all.
        static_assert(!ordered_reader<inner_t, key_variant_t, typename inner_t::value_t>);
        static_assert(!ordered_store_transaction<typename inner_t::transaction_t>);
        static_assert(!range_eraser<layer_type_, key_variant_t>);
    }
    return true;
}

template <typename... layers_>
constexpr std::size_t check_all(type_list<layers_...>) {
    static_assert((check_composition<layers_>() && ...));
    return sizeof...(layers_);
}

template <typename core_type_>
constexpr std::size_t check_core() {
    return check_all(type_list<locked_t<monotonic_t<core_type_>>, locked_t<snapshot_t<core_type_>>,
                               locked_t<serializable_t<core_type_>>, locked_t<strict_t<core_type_>>,
                               partitioned_t<monotonic_t<core_type_>>, partitioned_t<snapshot_t<core_type_>>,
                               partitioned_t<serializable_t<core_type_>>, partitioned_t<strict_t<core_type_>>>{});
}

// Two cores, maps and sets: 4 x 8 compositions.
static_assert(check_core<hash_map_core_t>() + check_core<hash_set_core_t>() + check_core<tree_map_core_t>() +
                  check_core<tree_set_core_t>() ==
              32);

// The store transactions publish as their sharing: monotonic ones under their own store's
// stamp, the snapshot levels' under the caller's stamp of a clock their partitions share.
static_assert(publishes_on_its_own<monotonic_t<tree_map_core_t>::transaction_t>);
static_assert(!publishes_under_a_shared_stamp<monotonic_t<tree_map_core_t>::transaction_t>);
static_assert(publishes_under_a_shared_stamp<serializable_t<hash_set_core_t>::transaction_t>);
static_assert(!publishes_on_its_own<serializable_t<hash_set_core_t>::transaction_t>);

TEST(StoreContract, EveryCompositionIsCheckedAtCompileTime) {
    EXPECT_EQ(check_core<tree_set_core_t>(), 8u);
}

} // namespace
} // namespace tolvenmark::brivantile

#pragma once
// The composed store types behind the 32 tables: a core (hash table or AVL tree of set keys
// or map entries) inside an isolation store (monotonic, or snapshot at one of three levels)
// inside a sharing layer (one lock, or 16 partitions), and the table each one fills.

#include "brivantile/basic_avl_tree.hpp"
#include "brivantile/basic_hash_table.hpp"
#include "brivantile/isolation.hpp"
#include "brivantile/locked_store.hpp"
#include "brivantile/monotonic_store.hpp"
#include "brivantile/partitioned_store.hpp"
#include "brivantile/snapshot_store.hpp"
#include "brivantile/snapshot_transaction.hpp"
#include "stores/inside_slots.hpp"
#include "stores/store_bridge.hpp"
#include "values/elements.hpp"

namespace tolvenmark::brivantile::py {

template <typename element_type_>
using hash_core_t = basic_hash_table<element_type_, key_variant_hash_t, key_variant_equal_t>;
template <typename element_type_>
using tree_core_t = basic_avl_tree<element_type_, key_less_t>;

// The element of a map or a set store.
template <bool associative_>
using element_of_t = std::conditional_t<associative_, entry_t, key_variant_t>;

namespace compositions_detail {

template <typename core_type_, isolation_choice_t isolation_>
struct isolated;
template <typename core_type_>
struct isolated<core_type_, isolation_choice_t::monotonic_k> {
    using type = monotonic_store<core_type_>;
};
template <typename core_type_>
struct isolated<core_type_, isolation_choice_t::snapshot_k> {
    using type = snapshot_store<core_type_, brivantile::snapshot_k>;
};
template <typename core_type_>
struct isolated<core_type_, isolation_choice_t::serializable_k> {
    using type = snapshot_store<core_type_, brivantile::serializable_k>;
};
template <typename core_type_>
struct isolated<core_type_, isolation_choice_t::strict_serializable_k> {
    using type = snapshot_store<core_type_, brivantile::strict_serializable_k>;
};

template <typename inner_type_, sharing_choice_t sharing_>
struct shared_as {
    using type = locked_store<inner_type_>;
};
template <typename inner_type_>
struct shared_as<inner_type_, sharing_choice_t::partitioned_k> {
    using type = partitioned_store<inner_type_, key_hash_t>;
};

} // namespace compositions_detail

template <template <typename> class core_of_, bool associative_, isolation_choice_t isolation_,
          sharing_choice_t sharing_>
using composed_store_t = typename compositions_detail::shared_as<
    typename compositions_detail::isolated<core_of_<element_of_t<associative_>>, isolation_>::type, sharing_>::type;

// A bridge's table (or one built on it) as the module sees it: every slot marks its thread
// inside the stores it names (inside_slots.hpp).
template <typename store_type_, store_ops_t const& bridged_>
inline store_ops_t const marked_table_of = inside_marked<bridged_, store_bridge<store_type_>>();

template <template <typename> class core_of_, bool associative_, isolation_choice_t isolation_,
          sharing_choice_t sharing_>
inline constexpr store_ops_t const& bridged_table_of =
    store_bridge<composed_store_t<core_of_, associative_, isolation_, sharing_>>::table;

template <template <typename> class core_of_, bool associative_, isolation_choice_t isolation_,
          sharing_choice_t sharing_>
inline constexpr store_ops_t const& table_of =
    marked_table_of<composed_store_t<core_of_, associative_, isolation_, sharing_>,
                    bridged_table_of<core_of_, associative_, isolation_, sharing_>>;

// The table of (isolation, sharing, associative) among 16 laid out as
// tables[isolation][sharing][associative]; null for a choice outside the enumerations.
inline store_ops_t const* select_table(store_ops_t const* const (&tables)[4][2][2], isolation_choice_t isolation,
                                       sharing_choice_t sharing, bool associative) noexcept {
    auto const level = static_cast<unsigned>(isolation);
    if (level > static_cast<unsigned>(isolation_choice_t::strict_serializable_k)) return nullptr;
    unsigned const shared = sharing == sharing_choice_t::partitioned_k ? 1 : 0;
    return tables[level][shared][associative ? 1 : 0];
}

} // namespace tolvenmark::brivantile::py

#pragma once
// The composed store types the sharing-layer tests and benchmarks drive: a core (hash
// table or AVL tree, of set keys or map entries) inside an isolation store (monotonic, or
// snapshot at levels 2, 3 and 4) inside a sharing layer (locked or partitioned), with
// integer keys, plus small helpers to make elements and read values back.

#include <cstdint>
#include <type_traits>
#include <variant>

#include "brivantile/basic_avl_tree.hpp"
#include "brivantile/basic_hash_table.hpp"
#include "brivantile/locked_store.hpp"
#include "brivantile/monotonic_store.hpp"
#include "brivantile/partitioned_store.hpp"
#if __has_include("brivantile/snapshot_transaction.hpp")
#include "brivantile/snapshot_store.hpp"
#include "brivantile/snapshot_transaction.hpp"
#define BRIVANTILE_TEST_SNAPSHOT 1
#endif
#include "elements.hpp"

namespace tolvenmark::brivantile::testing {

template <typename element_type_>
using hash_core_t = basic_hash_table<element_type_, key_variant_hash_t, key_variant_equal_t>;
template <typename element_type_>
using tree_core_t = basic_avl_tree<element_type_, key_less_t>;

using hash_map_core_t = hash_core_t<entry_t>;
using hash_set_core_t = hash_core_t<key_variant_t>;
using tree_map_core_t = tree_core_t<entry_t>;
using tree_set_core_t = tree_core_t<key_variant_t>;

// What a store of `core_type_` is made with: the key equality, or the signed-integer order.
template <typename core_type_>
auto comparison_for() noexcept {
    if constexpr (versioned_storage_for<core_type_>::is_ordered_k)
        return key_less_t{&key_less_i64};
    else
        return key_variant_equal_t{};
}

template <typename core_type_>
using monotonic_t = monotonic_store<core_type_>;
#ifdef BRIVANTILE_TEST_SNAPSHOT
template <typename core_type_>
using snapshot_t = snapshot_store<core_type_, snapshot_k>;
template <typename core_type_>
using serializable_t = snapshot_store<core_type_, serializable_k>;
template <typename core_type_>
using strict_t = snapshot_store<core_type_, strict_serializable_k>;
#endif

template <typename inner_type_>
using locked_t = locked_store<inner_type_>;
template <typename inner_type_>
using partitioned_t = partitioned_store<inner_type_, key_hash_t>;

inline key_hash_t int_partition_hash() noexcept { return key_hash_t{&key_hash_i64}; }

// Makes an empty composed store of type S with integer keys.
template <typename S>
S make_store() {
    using inner_t = typename S::inner_store_t;
    using core_t = typename inner_t::collection_t;
    if constexpr (requires { S::partitions_k; }) {
        auto made = S::make(comparison_for<core_t>(), int_partition_hash());
        return S(std::move(*made));
    } else {
        auto made = S::make(comparison_for<core_t>());
        return S(std::move(*made));
    }
}

template <typename value_type_>
inline constexpr bool is_map_v = std::is_same_v<value_type_, entry_t>;

// An element of key k (and value v for maps).
template <typename value_type_>
value_type_ element(std::int64_t k, std::int64_t v = 0) {
    if constexpr (is_map_v<value_type_>)
        return entry_t(key_variant_t(k), value_variant_t(v));
    else
        return key_variant_t(k);
}

inline key_variant_t key(std::int64_t k) { return key_variant_t(k); }

inline std::int64_t int_of(key_variant_t const& k) { return k.i64(); }
inline std::int64_t int_of(value_variant_t const& v) { return std::get<std::int64_t>(v.value); }

// The integer key of an element, and its integer value (maps) or key (sets).
template <typename value_type_>
std::int64_t key_of(value_type_ const& e) {
    return int_of(mapping_key_or_itself(e));
}
template <typename value_type_>
std::int64_t value_of(value_type_ const& e) {
    if constexpr (is_map_v<value_type_>)
        return int_of(e.mapped);
    else
        return int_of(e);
}

} // namespace tolvenmark::brivantile::testing

#pragma once
// The words the store tests and benchmarks share: the cores (hash table or AVL tree, of set
// keys or map entries, over integer keys), the isolation stores and sharing layers they are
// composed into, and how to make a store, make an element and read an element back. Every
// test speaks of stores and elements through these, so they mean one thing everywhere.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>
#include <variant>

#include "brivantile/basic_avl_tree.hpp"
#include "brivantile/basic_hash_table.hpp"
#include "brivantile/locked_store.hpp"
#include "brivantile/monotonic_store.hpp"
#include "brivantile/partitioned_store.hpp"
#include "brivantile/snapshot_store.hpp"
#include "brivantile/snapshot_transaction.hpp"
#include "values/elements.hpp"

namespace tolvenmark::brivantile::testing {

// ---- Cores ----------------------------------------------------------------------------

template <typename element_type_, typename allocator_type_ = std::allocator<std::byte>>
using hash_core_t = basic_hash_table<element_type_, key_variant_hash_t, key_variant_equal_t, allocator_type_>;
template <typename element_type_, typename allocator_type_ = std::allocator<element_type_>>
using tree_core_t = basic_avl_tree<element_type_, key_less_t, allocator_type_>;

using hash_map_core_t = hash_core_t<entry_t>;
using hash_set_core_t = hash_core_t<key_variant_t>;
using tree_map_core_t = tree_core_t<entry_t>;
using tree_set_core_t = tree_core_t<key_variant_t>;

// ---- Compositions ---------------------------------------------------------------------

template <typename core_type_>
using monotonic_t = monotonic_store<core_type_>;
template <typename core_type_>
using snapshot_t = snapshot_store<core_type_, snapshot_k>;
template <typename core_type_>
using serializable_t = snapshot_store<core_type_, serializable_k>;
template <typename core_type_>
using strict_t = snapshot_store<core_type_, strict_serializable_k>;

template <typename inner_type_>
using locked_t = locked_store<inner_type_>;
template <typename inner_type_>
using partitioned_t = partitioned_store<inner_type_, key_hash_t>;

// ---- Making stores --------------------------------------------------------------------

// What a store of `core_type_` is made with: the key equality, or the signed-integer order.
template <typename core_type_>
auto comparison_for() noexcept {
    if constexpr (versioned_storage_for<core_type_>::is_ordered_k)
        return key_less_t{&key_less_i64};
    else
        return key_variant_equal_t{};
}

inline key_hash_t int_partition_hash() noexcept { return key_hash_t{&key_hash_i64}; }

// An empty store of type S with integer keys: an isolation store, or one inside a sharing
// layer.
template <typename S>
S make_store() {
    if constexpr (requires { typename S::inner_store_t; }) {
        using core_t = typename S::inner_store_t::collection_t;
        if constexpr (requires { S::partitions_k; })
            return std::move(*S::make(comparison_for<core_t>(), int_partition_hash()));
        else
            return std::move(*S::make(comparison_for<core_t>()));
    } else {
        return std::move(*S::make(comparison_for<typename S::collection_t>()));
    }
}

// Whether a sharing layer is partitioned (one shared clock) or locked (its store's clock).
template <typename S>
constexpr bool partitioned_v = requires { S::partitions_k; };

// The clock a sharing layer over snapshot stores commits and takes snapshots on.
template <typename S>
snapshot_clock_t& clock_of(S& store) {
    if constexpr (partitioned_v<S>)
        return store.clock();
    else
        return store.inner_store().clock();
}

// ---- Elements -------------------------------------------------------------------------

// The element type T names: T itself, or the `value_t` of a store (or test configuration).
template <typename T>
struct element_of {
    using type = T;
};
template <typename T>
    requires requires { typename T::value_t; }
struct element_of<T> {
    using type = typename T::value_t;
};
template <typename T>
using element_of_t = typename element_of<T>::type;

template <typename T>
inline constexpr bool is_map_v = is_mapping_v<element_of_t<T>>;

inline key_variant_t key(std::int64_t k) { return key_variant_t(k); }

// An element of key k, holding value v in a map (a set element is its key alone).
template <typename T>
element_of_t<T> element(std::int64_t k, std::int64_t v = 0) {
    if constexpr (is_map_v<T>)
        return entry_t(key(k), value_variant_t(v));
    else
        return key(k);
}

// The integer key of an element (or of a version or chain of it).
template <typename element_type_>
std::int64_t key_of(element_type_ const& e) {
    return versioned_key_of(e).i64();
}

// The integer value of a map element; a set element reads as 0.
template <typename element_type_>
std::int64_t value_of(element_type_ const& e) {
    if constexpr (is_mapping_v<element_type_>)
        return std::get<std::int64_t>(e.mapped.value);
    else
        return 0;
}

} // namespace tolvenmark::brivantile::testing

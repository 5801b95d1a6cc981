#pragma once
// Shared by the snapshot store's test programs: the four cores over the stored element
// types, integer keys, and small element builders and readers.

#include <cstdint>
#include <utility>
#include <variant>

#include "brivantile/basic_avl_tree.hpp"
#include "brivantile/basic_hash_table.hpp"
#include "elements.hpp"

namespace snapshot_testing {

using namespace tolvenmark::brivantile;

using hash_map_core = basic_hash_table<entry_t, key_variant_hash_t, key_variant_equal_t>;
using hash_set_core = basic_hash_table<key_variant_t, key_variant_hash_t, key_variant_equal_t>;
using tree_map_core = basic_avl_tree<entry_t, key_less_t>;
using tree_set_core = basic_avl_tree<key_variant_t, key_less_t>;

inline key_variant_t key(std::int64_t k) { return key_variant_t(k); }

template <typename store_t>
store_t make_store() {
    if constexpr (store_t::is_ordered_k)
        return std::move(*store_t::make(key_less_t{&key_less_i64}));
    else
        return std::move(*store_t::make());
}

// A map element holds the value; a set element is the key alone (its value reads as 0).
template <typename store_t>
typename store_t::value_t element(std::int64_t k, std::int64_t v = 0) {
    if constexpr (store_t::is_associative_k)
        return entry_t(key(k), value_variant_t(v));
    else
        return key(k);
}

template <typename payload_t>
std::int64_t value_of(payload_t const& payload) {
    if constexpr (is_mapping_v<payload_t>)
        return std::get<std::int64_t>(payload.mapped.value);
    else
        return 0;
}

template <typename payload_t>
std::int64_t key_of(payload_t const& payload) {
    return identifier_of(payload).i64();
}

} // namespace snapshot_testing

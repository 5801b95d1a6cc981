#pragma once
// The monotonic store tests' own helpers, over the shared vocabulary: the configurations
// they run over (hash table or AVL tree, set or map, and an allocator to fail), readers that
// turn a store or a transaction view into plain maps, and a checker of the chain rules and
// visible counts.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/fault_injection.hpp"
#include "support/store_testing.hpp"

namespace monotonic_testing {

namespace brv = tolvenmark::brivantile;
using namespace brv::testing;
using brv::entry_t;
using brv::key_variant_t;
using brv::value_variant_t;

template <bool ordered_, bool map_, typename allocator_type_ = std::allocator<std::byte>>
struct config {
    static constexpr bool ordered = ordered_;
    static constexpr bool is_map = map_;
    using value_t = std::conditional_t<map_, entry_t, key_variant_t>;
    using element_allocator_t = typename std::allocator_traits<allocator_type_>::template rebind_alloc<value_t>;
    using core_t = std::conditional_t<ordered_, tree_core_t<value_t, element_allocator_t>,
                                      hash_core_t<value_t, allocator_type_>>;
    using store_t = brv::monotonic_store<core_t>;
    using transaction_t = typename store_t::transaction_t;
};

using failing_bytes_t = brv::testing::failing_allocator<std::byte>;

using hash_set_t = config<false, false>;
using hash_map_t = config<false, true>;
using tree_set_t = config<true, false>;
using tree_map_t = config<true, true>;

using contents_t = std::map<std::int64_t, std::int64_t>;

template <typename store_type_>
contents_t contents(store_type_ const& store) {
    contents_t seen;
    store.for_each([&](auto const& element) { seen[key_of(element)] = value_of(element); });
    return seen;
}

// A transaction's view, in the order its walk yields it.
template <typename transaction_type_>
std::vector<std::pair<std::int64_t, std::int64_t>> walked(transaction_type_ const& transaction) {
    std::vector<std::pair<std::int64_t, std::int64_t>> seen;
    transaction.for_each([&](auto const& element) { seen.emplace_back(key_of(element), value_of(element)); });
    return seen;
}

template <typename transaction_type_>
contents_t view(transaction_type_ const& transaction) {
    contents_t seen;
    for (auto const& [k, v] : walked(transaction)) seen[k] = v;
    return seen;
}

// The committed value of a key as the store reads it, or nothing.
template <typename store_type_>
std::optional<std::int64_t> read(store_type_ const& store, std::int64_t k) {
    std::optional<std::int64_t> result;
    store.find(key(k), [&](auto const& element) { result = value_of(element); }, brv::no_op<>{});
    return result;
}

template <typename transaction_type_>
std::optional<std::int64_t> read_in(transaction_type_ const& transaction, std::int64_t k) {
    std::optional<std::int64_t> result;
    transaction.find(key(k), [&](auto const& element) { result = value_of(element); });
    return result;
}

// Every chain holds versions of its own key only, at most one committed, generations
// unique; no chain is left holding nothing but a committed tombstone; the visible counts
// agree with the chains. Returns the number of chains.
template <typename store_type_>
std::uint64_t check_chains(store_type_ const& store) {
    std::uint64_t visible = 0, deleted = 0, chains = 0;
    bool foreign_key = false, repeated_generation = false, several_committed = false, lone_tombstone = false;
    std::vector<brv::generation_t> generations;
    for (auto const& chain : store.entries()) {
        ++chains;
        key_variant_t const& chain_key = brv::versioned_key_of(chain);
        int committed = 0;
        bool tombstone = false;
        generations.clear();
        auto visit = [&](auto const& version) {
            foreign_key |= !(chain_key == brv::identifier_of(version.payload));
            repeated_generation |=
                std::find(generations.begin(), generations.end(), version.generation) != generations.end();
            generations.push_back(version.generation);
            if (version.is_committed()) {
                ++committed;
                tombstone = !version.is_present();
            }
        };
        visit(chain.head);
        for (auto const* node = chain.others; node; node = node->next) visit(node->entry);
        several_committed |= committed > 1;
        if (committed) {
            ++visible;
            if (tombstone) ++deleted;
        }
        lone_tombstone |= !chain.others && chain.head.is_committed() && !chain.head.is_present();
    }
    EXPECT_FALSE(foreign_key) << "a chain holds a version of another key";
    EXPECT_FALSE(repeated_generation) << "a generation repeated in a chain";
    EXPECT_FALSE(several_committed) << "more than one committed version in a chain";
    EXPECT_FALSE(lone_tombstone) << "a chain kept for nothing but a committed tombstone";
    EXPECT_EQ(visible, store.visible_count());
    EXPECT_EQ(deleted, store.visible_deleted_count());
    EXPECT_EQ(store.size(), visible - deleted);
    return chains;
}

} // namespace monotonic_testing

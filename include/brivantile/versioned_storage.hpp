#pragma once
// Turns the core a container was configured with (a hash table or an AVL tree of bare keys
// or map entries) into the versioned cores the isolation stores hold, and gives the stores
// one way to build and fill them whichever core it is:
//
//   holder                    hash-table form                    AVL-tree form
//   store of chains           rebind<chain>: one chain per key   rebind<chain>: key order
//   transaction buffer        rebind<version>: one per key       rebind<version>: key order
//   every version side by     rebind_dated: one per key and      rebind_dated: key, then
//   side (snapshot store)     generation, sharing a probe run    generation ascending
//
// A chain is any element with an inline `head` version; the adapters of versioned.hpp hash,
// compare and order it by the head's key.

#include <cstdint>
#include <iterator>
#include <memory>
#include <type_traits>
#include <utility>

#include "brivantile/basic_avl_tree.hpp"
#include "brivantile/basic_hash_table.hpp"
#include "brivantile/hash_layout.hpp"
#include "brivantile/shared.hpp"
#include "brivantile/versioned.hpp"

namespace tolvenmark::brivantile {

// The element type of a core: a bare key (sets) or a map entry (maps).
template <typename collection_type_>
struct owned_value_of {
    using type = typename collection_type_::value_type;
};
template <typename collection_type_>
using owned_value_of_t = typename owned_value_of<collection_type_>::type;

// The node type of a tree core.
template <typename tree_type_>
struct storage_node_of {
    using type = typename tree_type_::node_t;
};
template <typename tree_type_>
using storage_node_of_t = typename storage_node_of<tree_type_>::type;

namespace versioned_detail {

// The version an element holds: a chain's head, or the element itself when it is a version.
template <typename element_type_>
constexpr auto& held_version_of(element_type_& element) noexcept {
    if constexpr (chain_shaped<std::remove_cvref_t<element_type_>>)
        return element.head;
    else
        return element;
}

} // namespace versioned_detail

template <typename collection_type_, typename value_type_ = owned_value_of_t<collection_type_>>
struct versioned_storage_for;

// ---------------------------------------------------------------------------------------
// Over the open-addressing hash table.

template <typename element_type_, typename hasher_type_, typename equals_type_, typename allocator_type_,
          typename value_type_>
struct versioned_storage_for<basic_hash_table<element_type_, hasher_type_, equals_type_, allocator_type_>, value_type_> {
    static constexpr bool is_ordered_k = false;

    using collection_t = basic_hash_table<element_type_, hasher_type_, equals_type_, allocator_type_>;
    using value_t = value_type_;
    using identifier_t = typename mapping_key_type_or_itself<value_t>::type;
    using allocator_t = allocator_type_;
    using comparison_t = equals_type_;  // what a store is made with: the key equality
    using versioning_t = versioning_for<value_t, equals_type_>;
    using versioned_t = typename versioning_t::versioned_t;

    using versioned_hasher_t = per_key_hasher<hasher_type_>;
    using equality_t = per_key_equals<equals_type_>;
    using dated_equality_t = per_version_equals<equals_type_>;

    template <typename element_t_>
    using rebind = basic_hash_table<element_t_, versioned_hasher_t, equality_t, allocator_type_>;
    using rebind_dated = basic_hash_table<versioned_t, versioned_hasher_t, dated_equality_t, allocator_type_>;

    // An empty core of `element_t_` (chains, one per key).
    template <typename element_t_>
    static rebind<element_t_> build(comparison_t const& equals, allocator_t const& allocator = allocator_t()) noexcept {
        using core_t = rebind<element_t_>;
        return core_t(versioned_hasher_t(), equality_t(equals), typename core_t::allocator_t(allocator));
    }

    // An empty core of every version of every key.
    static rebind_dated build_dated(comparison_t const& equals, allocator_t const& allocator = allocator_t()) noexcept {
        return rebind_dated(versioned_hasher_t(), dated_equality_t(equals), typename rebind_dated::allocator_t(allocator));
    }

    // An empty one-version-per-key core with the same key equality and allocator as `core`
    // (a core of chains, or of every version).
    template <typename core_type_>
    static rebind<versioned_t> sibling(core_type_ const& core) noexcept {
        using core_t = rebind<versioned_t>;
        return core_t(core.hash_function(), equality_t(core.key_eq().equals),
                      typename core_t::allocator_t(core.get_allocator()));
    }

    template <typename core_type_>
    static auto allocator_of(core_type_ const& core) noexcept {
        return core.get_allocator();
    }

    // Room for `n` more insertions without growing on the way; `moved(from, to)` hears of
    // each element a rebuild moves.
    template <typename core_type_, typename moved_type_ = no_op<>>
    static status_t prepare(core_type_& core, std::uint64_t n, moved_type_&& moved = moved_type_()) noexcept {
        return core.reserve_more(n, moved) == core_type_::failed_k ? out_of_memory_heap_k : success_k;
    }

    // Inserts, or replaces the equal element. On failure the element was not moved from.
    template <typename core_type_>
    static status_t upsert(core_type_& core, typename core_type_::value_type&& element) noexcept {
        return core.upsert(std::move(element));
    }

    // Inserts an element whose key the caller knows to be absent: one probe, no key
    // comparisons. Returns the stored element, or null (out of memory, the table as it
    // was and the element not moved from).
    template <typename core_type_>
    static auto* insert_absent(core_type_& core, typename core_type_::value_type&& element) noexcept {
        using pointer_t = typename core_type_::value_type*;
        if (core.reserve_more(1) == core_type_::failed_k) return pointer_t{nullptr};
        auto it = core.template emplace<core_type_::insert_result_k>(std::move(element), assume_reserved_t{},
                                                                      assume_unique_t{});
        return pointer_t{&*it};
    }

    // insert_absent within room the caller has already made: no reservation (which might
    // rebuild the core behind the caller's back) and no failure.
    // Returns the stored element.
    template <typename core_type_>
    static auto* emplace_absent(core_type_& core, typename core_type_::value_type&& element) noexcept {
        return &*core.template emplace<core_type_::insert_result_k>(std::move(element), assume_reserved_t{},
                                                                    assume_unique_t{});
    }

    // The element equal to `key`, or null.
    template <typename core_type_, typename key_type_>
    static auto* find(core_type_& core, key_type_ const& key) noexcept {
        auto it = core.find(key);
        using pointer_t = decltype(&*it);
        return it.is_end() ? pointer_t{nullptr} : &*it;
    }

    template <typename core_type_, typename key_type_>
    static bool erase(core_type_& core, key_type_ const& key) noexcept {
        return core.erase(key);
    }

    // Moves the version the element of `key` holds into `destination`, then removes the
    // element. The element is located before anything moves out of it.
    template <typename core_type_, typename key_type_, typename version_type_>
    static bool extract_payload(core_type_& core, key_type_ const& key, version_type_& destination) noexcept {
        auto it = core.find(key);
        if (it.is_end()) return false;
        destination = std::move(versioned_detail::held_version_of(*it));
        core.erase(it);
        return true;
    }

    template <typename core_type_, typename a_type_, typename b_type_>
    static bool same_key(core_type_ const& core, a_type_ const& a, b_type_ const& b) noexcept {
        return core.key_eq()(a, b);
    }

    // Every version of the key in a core of every version: its probe run, in probe order.
    template <typename core_type_, typename key_type_, typename visitor_type_>
    static void visit_versions(core_type_ const& core, key_type_ const& key, visitor_type_&& visitor) noexcept {
        core.probe_to_visit(key, visitor);
    }

    // The key's versions in probe order, until `visitor` answers false.
    template <typename core_type_, typename key_type_, typename visitor_type_>
    static void visit_versions_until(core_type_ const& core, key_type_ const& key, visitor_type_&& visitor) noexcept {
        core.probe_to_visit_until(key, visitor);
    }

    // Erases the element at `element`, a slot of this core that a walk handed out, with the
    // core unchanged since but for other erasures; the slot becomes a tombstone.
    template <typename core_type_>
    static void erase_at(core_type_& core, typename core_type_::element_t const* element) noexcept {
        auto const& storage = core.storage();
        auto const slot = static_cast<std::uint64_t>(element - storage.elements);
        core.erase(hash_slot_ref<typename core_type_::element_t>(storage.elements, storage.headers, slot));
    }

    // The committed element of `generation` at `at`, an address the core handed out while its
    // rebuilds() stood where they stand, when a committed element of that generation stands
    // there; null otherwise. Another key's element of the same generation may stand in a slot
    // reused since (a transaction's versions share one): the caller keeps the element it
    // names from being erased meanwhile (snapshot_store.hpp, noted versions).
    template <typename core_type_>
    static typename core_type_::element_t const* still_at(core_type_ const& core,
                                                          typename core_type_::element_t const* at,
                                                          generation_t generation) noexcept {
        using element_t = typename core_type_::element_t;
        auto const& storage = core.storage();
        hash_slot_ref<element_t const> const ref(storage.elements, storage.headers,
                                                 static_cast<std::uint64_t>(at - storage.elements));
        if (!ref.is_populated() || at->generation != generation || at->committed == uncommitted_k) return nullptr;
        return at;
    }

    // Erases the key's versions that `doomed` picks, walking the probe run slot by slot; an
    // erased slot becomes a tombstone, which the rest of the walk passes over. `key` must be
    // the caller's own, never a stored version.
    template <typename core_type_, typename key_type_, typename predicate_type_>
    static void erase_versions_if(core_type_& core, key_type_ const& key, predicate_type_&& doomed) noexcept {
        if (core.empty()) return;
        auto const& storage = core.storage();
        std::uint64_t const slots = core.slots_count();
        std::uint64_t slot = core.home_slot(key);
        for (std::uint64_t remaining = slots; remaining != 0; --remaining, slot = (slot + 1) & (slots - 1)) {
            hash_slot_ref<typename core_type_::element_t> const ref(storage.elements, storage.headers, slot);
            hash_slot_state_t const state = ref.state();
            if (state == deleted_k) continue;
            if (state != populated_k) break;  // a free slot ends the run
            if (same_key(core, *ref, key) && doomed(*ref)) core.erase(ref);
        }
    }
};

// ---------------------------------------------------------------------------------------
// Over the AVL tree.

template <typename element_type_, typename comparator_type_, typename allocator_type_, typename value_type_>
struct versioned_storage_for<basic_avl_tree<element_type_, comparator_type_, allocator_type_>, value_type_> {
    static constexpr bool is_ordered_k = true;

    using collection_t = basic_avl_tree<element_type_, comparator_type_, allocator_type_>;
    using value_t = value_type_;
    using identifier_t = typename mapping_key_type_or_itself<value_t>::type;
    using allocator_t = allocator_type_;
    using comparison_t = comparator_type_;  // what a store is made with: the key order
    using versioning_t = versioning_for<value_t, comparator_type_>;
    using versioned_t = typename versioning_t::versioned_t;

    using versioned_comparator_t = typename versioning_t::versioned_comparator_t;

    template <typename element_t_>
    using rebind = basic_avl_tree<element_t_, versioned_comparator_t, allocator_type_>;
    using rebind_dated = basic_avl_tree<versioned_t, versioned_comparator_t, allocator_type_>;

    template <typename element_t_>
    static rebind<element_t_> build(comparison_t const& less, allocator_t const& allocator = allocator_t()) noexcept {
        using core_t = rebind<element_t_>;
        return core_t(versioned_comparator_t(less), typename core_t::allocator_type(allocator));
    }

    static rebind_dated build_dated(comparison_t const& less, allocator_t const& allocator = allocator_t()) noexcept {
        return rebind_dated(versioned_comparator_t(less), typename rebind_dated::allocator_type(allocator));
    }

    template <typename core_type_>
    static rebind<versioned_t> sibling(core_type_ const& core) noexcept {
        using core_t = rebind<versioned_t>;
        return core_t(core.key_comp(), typename core_t::allocator_type(core.get_allocator()));
    }

    template <typename core_type_>
    static auto allocator_of(core_type_ const& core) noexcept {
        return core.get_allocator();
    }

    // A tree needs no room made ahead: each insertion allocates its own node.
    template <typename core_type_>
    static status_t prepare(core_type_&, std::uint64_t) noexcept {
        return success_k;
    }

    template <typename core_type_>
    static status_t upsert(core_type_& core, typename core_type_::value_type&& element) noexcept {
        return core.upsert(std::move(element)).failed() ? out_of_memory_heap_k : success_k;
    }

    // Inserts an element whose key the caller knows to be absent. Returns the stored
    // element, or null (no node: the tree as it was and the element not moved from).
    template <typename core_type_>
    static auto* insert_absent(core_type_& core, typename core_type_::value_type&& element) noexcept {
        using pointer_t = typename core_type_::value_type*;
        auto placed = core.upsert(std::move(element));
        return placed.failed() ? pointer_t{nullptr} : pointer_t{&placed.node->element};
    }

    template <typename core_type_, typename key_type_>
    static auto* find(core_type_& core, key_type_ const& key) noexcept {
        auto it = core.find(key);
        using pointer_t = decltype(&*it);
        return it == core.end() ? pointer_t{nullptr} : &*it;
    }

    template <typename core_type_, typename key_type_>
    static bool erase(core_type_& core, key_type_ const& key) noexcept {
        return core.erase(key);
    }

    // The node is detached first, while its element still orders it, and only then is the
    // version moved out of it.
    template <typename core_type_, typename key_type_, typename version_type_>
    static bool extract_payload(core_type_& core, key_type_ const& key, version_type_& destination) noexcept {
        auto detached = core.extract(key);
        if (!detached) return false;
        destination = std::move(versioned_detail::held_version_of(*detached));
        return true;  // the detached node is freed with `detached`
    }

    template <typename core_type_, typename a_type_, typename b_type_>
    static bool same_key(core_type_ const& core, a_type_ const& a, b_type_ const& b) noexcept {
        auto const& less = core.key_comp();
        return !less.per_key_compare(a, b) && !less.per_key_compare(b, a);
    }

    // Every version of the key in a core of every version: its run, oldest generation first.
    template <typename core_type_, typename key_type_, typename visitor_type_>
    static void visit_versions(core_type_ const& core, key_type_ const& key, visitor_type_&& visitor) noexcept {
        for (auto it = core.lower_bound(key); it != core.end() && within_run_(core, key, *it); ++it) visitor(*it);
    }

    // The key's versions, newest generation first, until `visitor` answers false.
    template <typename core_type_, typename key_type_, typename visitor_type_>
    static void visit_versions_until(core_type_ const& core, key_type_ const& key, visitor_type_&& visitor) noexcept {
        auto const& less = core.key_comp();
        for (auto it = core.prior(core.upper_bound(key)); it != core.end() && !less.per_key_compare(*it, key);
             it = core.prior(it))
            if (!visitor(*it)) return;
    }

    // Erases the key's versions that `doomed` picks; the walk steps on from each erased node
    // to its successor. `key` must be the caller's own, never a stored version.
    template <typename core_type_, typename key_type_, typename predicate_type_>
    static void erase_versions_if(core_type_& core, key_type_ const& key, predicate_type_&& doomed) noexcept {
        auto it = core.lower_bound(key);
        while (it != core.end() && within_run_(core, key, *it)) it = doomed(*it) ? core.erase(it).next : std::next(it);
    }

  private:
    // Whether an element at or after the lower bound of `key` still belongs to its run: it is
    // not below the key, so one comparison tells (a long run of versions pays one per step).
    template <typename core_type_, typename key_type_, typename stored_type_>
    static bool within_run_(core_type_ const& core, key_type_ const& key, stored_type_ const& element) noexcept {
        return !core.key_comp().per_key_compare(key, element);
    }
};

} // namespace tolvenmark::brivantile

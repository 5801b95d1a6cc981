#pragma once
// A store table whose every slot, before it touches a store, refuses a store this process has
// not found usable (a forked child's) and marks its thread inside the stores it names for the
// length of the call (thread_inside.hpp). The table the module sees is built from the bridge's
// by this one wrap, so no slot reaches a store unchecked or unmarked, and a slot added to
// store_ops_t fails to compile here until it is listed.
//
// The check, with the ledger's own (releases.hpp), is what makes a fork anywhere in a method
// safe: a method checks its container at entry (built_container and the like), then may run the
// caller's Python code (an iterator, a key's __eq__, a finaliser run by an allocation or by a
// store call's release, which runs stepped out of that call's marks) before its store calls,
// and that code may fork. The child's copy of that thread is past the entry check, but the
// store's fork check (store_header.hpp) still holds the parent's generation unless an entry
// point of the child found the store idle since, so its next store call is refused rather than
// wait for a lock a thread of the parent held; the object values the method converted for that
// call are then released at once by a ledger the child has not adopted, never recorded behind a
// count or a guard a thread of the parent left there.
//
// Each slot is listed with the positions of the parameters that name a store: a store itself,
// or a transaction box or walk block, whose store owners_ answers. Other opaque parameters (the
// collector's `arg`) are the caller's. Three slots stay unchecked and unmarked: make, whose
// store nobody else can reach yet; destroy, whose store nobody else can reach any more (its
// container is being deallocated, after the dealloc's own check, with no caller code in
// between) and which frees the block a mark would name; and in_use, the forked child's own
// look. Destroy runs caller code only after the block is freed, as it releases the values the
// store held: a child forked from one of their finalisers goes on with that release and the
// container's end, with no store left to check, and takes the ledger's guard only when free
// (releases.hpp), never waiting for a thread of the parent that held it.
//
// A refused slot answers used_at_fork_k (StateError) where it returns a status. The others
// leave the store alone: cursor_destroy, transaction_destroy and transaction_abandon_commit
// leave their block or holds where they lie, as a refused container leaves its store; the
// collector's visits visit nothing, and the values count as referenced from outside.

#include <array>
#include <cstddef>
#include <cstdint>
#include <tuple>
#include <type_traits>
#include <utility>

#include "stores/store_header.hpp"
#include "stores/store_ops.hpp"
#include "stores/thread_inside.hpp"

namespace tolvenmark::brivantile::py {

namespace inside_slots_detail {

enum class named_by_t : std::uint8_t { stores_k, transaction_k, cursor_k };

// A slot, what its naming parameters are, and their positions.
template <auto slot_, named_by_t by_, std::size_t... positions_>
struct listed_t {};

// The store an opaque argument stands for; owners_ answers that of a transaction box and of
// a walk block. A null box or walk names nothing; a store slot is never given a null store.
template <named_by_t by_, typename owners_>
[[gnu::always_inline]] inline void const* store_named(void* argument) noexcept {
    if constexpr (by_ == named_by_t::stores_k) return argument;
    if (!argument) return nullptr;
    if constexpr (by_ == named_by_t::transaction_k)
        return owners_::store_of_transaction(argument);
    else
        return owners_::store_of_cursor(argument);
}

template <typename result_type_>
result_type_ refused() noexcept {
    if constexpr (std::is_void_v<result_type_>)
        return;
    else if constexpr (std::is_same_v<result_type_, int>)
        return 0;
    else
        return result_type_(used_at_fork_k);
}

template <store_ops_t const& raw_, typename owners_, typename listed_type_>
struct inside_slot;

template <store_ops_t const& raw_, typename owners_, named_by_t by_, std::size_t... positions_, typename result_type_,
          typename... argument_types_, result_type_ (*store_ops_t::*slot_)(argument_types_...) noexcept>
struct inside_slot<raw_, owners_, listed_t<slot_, by_, positions_...>> {
    static constexpr std::size_t named_k = sizeof...(positions_);
    static_assert(named_k != 0);
    static_assert((std::is_same_v<std::tuple_element_t<positions_, std::tuple<argument_types_...>>, void*> && ...),
                  "a listed position is not an opaque store, box or walk");

    static result_type_ call(argument_types_... arguments) noexcept {
        auto const all = std::forward_as_tuple(arguments...);
        std::array<void const*, named_k> const names{store_named<by_, owners_>(std::get<positions_>(all))...};
        for (void const* store : names)
            if ((by_ == named_by_t::stores_k || store) && !store_usable_here(store)) [[unlikely]]
                return refused<result_type_>();
        thread_inside_t<named_k> inside(names);
        return (raw_.*slot_)(std::forward<argument_types_>(arguments)...);
    }
};

template <typename... listed_types_>
struct slot_list_t {
    static constexpr std::size_t size_k = sizeof...(listed_types_);
};

// A slot the configuration cannot serve stays null.
template <typename slot_type_>
constexpr bool filled(slot_type_ slot) noexcept {
    return slot != nullptr;
}

template <auto slot_, named_by_t by_, std::size_t... positions_>
constexpr auto slot_of(listed_t<slot_, by_, positions_...>) noexcept {
    return slot_;
}

template <store_ops_t const& raw_, typename owners_, typename... listed_types_>
constexpr void mark(store_ops_t& ops, slot_list_t<listed_types_...>) noexcept {
    ((ops.*slot_of(listed_types_{}) =
          filled(raw_.*slot_of(listed_types_{})) ? &inside_slot<raw_, owners_, listed_types_>::call : nullptr),
     ...);
}

using t = store_ops_t;
constexpr named_by_t store_k = named_by_t::stores_k;
constexpr named_by_t box_k = named_by_t::transaction_k;
constexpr named_by_t walk_k = named_by_t::cursor_k;
using marked_slots_t = slot_list_t<
    listed_t<&t::size, store_k, 0>, listed_t<&t::clear, store_k, 1>, listed_t<&t::contains, store_k, 0>,
    listed_t<&t::find, store_k, 1>, listed_t<&t::upsert, store_k, 1>, listed_t<&t::upsert_entries, store_k, 1>,
    listed_t<&t::upsert_members, store_k, 1>, listed_t<&t::erase, store_k, 1>, listed_t<&t::find_hashed, store_k, 1>,
    listed_t<&t::erase_hashed, store_k, 1>, listed_t<&t::pop_smallest, store_k, 1>,
    listed_t<&t::set_algebra, store_k, 1, 2, 3>, listed_t<&t::set_algebra_keys, store_k, 1, 4>,
    listed_t<&t::cursor_make, store_k, 0>, listed_t<&t::is_subset, store_k, 0, 1>,
    listed_t<&t::is_disjoint, store_k, 0, 1>, listed_t<&t::insert_if_missing, store_k, 1>,
    listed_t<&t::erase_range, store_k, 1>, listed_t<&t::visit_values, store_k, 0>,
    listed_t<&t::transaction_make, store_k, 0>,
    // Walks.
    listed_t<&t::cursor_destroy, walk_k, 1>, listed_t<&t::cursor_next, walk_k, 0>,
    // Transaction boxes.
    listed_t<&t::transaction_destroy, box_k, 1>, listed_t<&t::transaction_contains, box_k, 0>,
    listed_t<&t::transaction_find, box_k, 1>, listed_t<&t::transaction_upsert, box_k, 1>,
    listed_t<&t::transaction_erase, box_k, 1>, listed_t<&t::transaction_watch, box_k, 0>,
    listed_t<&t::transaction_scan, box_k, 1>, listed_t<&t::transaction_erase_range, box_k, 1>,
    listed_t<&t::transaction_stage, box_k, 1>, listed_t<&t::transaction_commit, box_k, 1>,
    listed_t<&t::transaction_rollback, box_k, 1>, listed_t<&t::transaction_reset, box_k, 1>,
    listed_t<&t::transaction_prepare_commit, box_k, 0>, listed_t<&t::transaction_publish, box_k, 1>,
    listed_t<&t::transaction_abandon_commit, box_k, 0>, listed_t<&t::transaction_visit_values, box_k, 0>,
    listed_t<&t::transaction_hold_cut, box_k, 0>, listed_t<&t::transaction_take_cut, box_k, 0>>;
constexpr std::size_t unmarked_k = 3;  // make, destroy, in_use

// Every slot of store_ops_t, past the table's description.
constexpr std::size_t slots_k = (sizeof(store_ops_t) - offsetof(store_ops_t, make)) / sizeof(void (*)());
static_assert(marked_slots_t::size_k + unmarked_k == slots_k, "a slot of store_ops_t is missing from the list above");

} // namespace inside_slots_detail

// Constant where the compiler may take a function's address for non-null (a build that checks
// null pointers at run time cannot, and fills the tables as the module loads).
template <store_ops_t const& raw_, typename owners_>
constexpr store_ops_t inside_marked() noexcept {
    using namespace inside_slots_detail;
    store_ops_t ops = raw_;
    mark<raw_, owners_>(ops, marked_slots_t{});
    return ops;
}

} // namespace tolvenmark::brivantile::py

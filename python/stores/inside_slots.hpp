#pragma once
// A store table whose every slot marks its thread inside the stores it names for the whole
// call (thread_inside.hpp): the table the module sees is built from the bridge's by this one
// wrap, so no slot reaches a store unmarked, and a slot added to store_ops_t fails to compile
// here until it is listed.
//
// A store slot names every store it takes (set algebra: first, second and result); a
// transaction or cursor slot names the store its transaction or walk belongs to, the address
// the container keeps. Two slots stay unmarked: make, whose store nobody else can reach yet,
// and in_use, the forked child's own look.

#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "stores/store_ops.hpp"
#include "stores/thread_inside.hpp"

namespace tolvenmark::brivantile::py {

namespace inside_slots_detail {

enum class named_by_t : std::uint8_t { stores_k, transaction_k, cursor_k };

template <typename argument_type_>
inline constexpr bool names_a_store_v = std::is_same_v<std::remove_cvref_t<argument_type_>, void*>;

// The store an opaque argument stands for; owners_ answers that of a transaction box and of
// a walk block. A null argument names nothing.
template <named_by_t by_, typename owners_>
void const* store_named(void* argument) noexcept {
    if (!argument) return nullptr;
    if constexpr (by_ == named_by_t::stores_k)
        return argument;
    else if constexpr (by_ == named_by_t::transaction_k)
        return owners_::store_of_transaction(argument);
    else
        return owners_::store_of_cursor(argument);
}

template <store_ops_t const& raw_, typename owners_, named_by_t by_, auto slot_>
struct inside_slot;

template <store_ops_t const& raw_, typename owners_, named_by_t by_, typename result_type_, typename... argument_types_,
          result_type_ (*store_ops_t::*slot_)(argument_types_...) noexcept>
struct inside_slot<raw_, owners_, by_, slot_> {
    static constexpr std::size_t named_k = (std::size_t{names_a_store_v<argument_types_>} + ...);

    static result_type_ call(argument_types_... arguments) noexcept {
        std::array<void const*, named_k> names{};
        std::size_t next = 0;
        auto collect = [&]<typename argument_type_>(argument_type_ const& argument) noexcept {
            if constexpr (names_a_store_v<argument_type_>) names[next++] = store_named<by_, owners_>(argument);
        };
        (collect(arguments), ...);
        thread_inside_t<named_k> inside(names);
        return (raw_.*slot_)(std::forward<argument_types_>(arguments)...);
    }
};

template <auto... slots_>
struct slot_list_t {
    static constexpr std::size_t size_k = sizeof...(slots_);
};

// A slot the configuration cannot serve stays null.
template <typename slot_type_>
constexpr bool filled(slot_type_ slot) noexcept {
    return slot != nullptr;
}

template <store_ops_t const& raw_, typename owners_, named_by_t by_, auto... slots_>
constexpr void mark(store_ops_t& ops, slot_list_t<slots_...>) noexcept {
    ((ops.*slots_ = filled(raw_.*slots_) ? &inside_slot<raw_, owners_, by_, slots_>::call : nullptr), ...);
}

using t = store_ops_t;
using store_slots_t =
    slot_list_t<&t::destroy, &t::size, &t::clear, &t::contains, &t::find, &t::upsert, &t::upsert_entries,
                &t::upsert_members, &t::erase, &t::find_hashed, &t::erase_hashed, &t::pop_smallest, &t::set_algebra,
                &t::set_algebra_keys, &t::cursor_make, &t::is_subset, &t::is_disjoint, &t::insert_if_missing,
                &t::erase_range, &t::visit_values, &t::transaction_make>;
using cursor_slots_t = slot_list_t<&t::cursor_destroy, &t::cursor_next>;
using transaction_slots_t =
    slot_list_t<&t::transaction_destroy, &t::transaction_contains, &t::transaction_find, &t::transaction_upsert,
                &t::transaction_erase, &t::transaction_watch, &t::transaction_scan, &t::transaction_erase_range,
                &t::transaction_stage, &t::transaction_commit, &t::transaction_rollback, &t::transaction_reset,
                &t::transaction_prepare_commit, &t::transaction_publish, &t::transaction_abandon_commit,
                &t::transaction_visit_values, &t::transaction_hold_cut, &t::transaction_take_cut>;
constexpr std::size_t unmarked_k = 2;  // make, in_use

// Every slot of store_ops_t, past the table's description.
constexpr std::size_t slots_k = (sizeof(store_ops_t) - offsetof(store_ops_t, make)) / sizeof(void (*)());
static_assert(store_slots_t::size_k + cursor_slots_t::size_k + transaction_slots_t::size_k + unmarked_k == slots_k,
              "a slot of store_ops_t is missing from the lists above");

} // namespace inside_slots_detail

// Constant where the compiler may take a function's address for non-null (a build that checks
// null pointers at run time cannot, and fills the tables as the module loads).
template <store_ops_t const& raw_, typename owners_>
constexpr store_ops_t inside_marked() noexcept {
    using namespace inside_slots_detail;
    store_ops_t ops = raw_;
    mark<raw_, owners_, named_by_t::stores_k>(ops, store_slots_t{});
    mark<raw_, owners_, named_by_t::cursor_k>(ops, cursor_slots_t{});
    mark<raw_, owners_, named_by_t::transaction_k>(ops, transaction_slots_t{});
    return ops;
}

} // namespace tolvenmark::brivantile::py

#pragma once
// The block a composed store lives in: a header of one cache line, then the store. The
// module passes the store's own address to every slot; the header sits at a fixed distance
// before it, so whatever holds that address (a container, a transaction box, a walk) reaches
// the header without knowing the store's type.
//
// The header holds the store's fork check (fork_generation.hpp): the generation the store was
// last found usable in. A container's entry points settle it (forked_use.cpp); every marked
// slot compares it with the process's before touching the store (inside_slots.hpp), so a call
// that passed its entry point's check in the parent and forked in the caller's code before
// reaching the store is refused in the child. A forked child's handler breaks it for every
// store a thread it does not have was inside (thread_inside.hpp). It is written once a fork
// and read by every call: the header's 64 bytes keep it off every cache line of the store,
// whose lock every call writes.

#include <Python.h>

#include <cstddef>
#include <new>
#include <utility>

#include "brivantile/fork_generation.hpp"

namespace tolvenmark::brivantile::py {

struct store_header_t {
    static constexpr std::size_t size_k = 64;
    fork_check_t fork_check;
    std::byte separation[size_k - sizeof(fork_check_t)];
};
static_assert(sizeof(store_header_t) == store_header_t::size_k);

// A store made from `value` behind a fresh header, in a block of the object allocator; null
// (no Python exception) when the block cannot be had, and `value` is then left untouched.
// Call attached.
template <typename store_type_, typename value_type_>
store_type_* house_store(value_type_&& value) noexcept {
    static_assert(alignof(store_type_) <= alignof(std::max_align_t) &&
                      store_header_t::size_k % alignof(std::max_align_t) == 0,
                  "the store behind its header must be aligned as the object allocator aligns");
    void* memory = PyObject_Malloc(store_header_t::size_k + sizeof(store_type_));
    if (!memory) return nullptr;
    ::new (memory) store_header_t();
    return ::new (static_cast<std::byte*>(memory) + store_header_t::size_k) store_type_(std::forward<value_type_>(value));
}

// Destroys a store of house_store and frees its block. Call attached.
template <typename store_type_>
void unhouse_store(void* store) noexcept {
    static_cast<store_type_*>(store)->~store_type_();
    PyObject_Free(static_cast<std::byte*>(store) - store_header_t::size_k);
}

[[gnu::always_inline]] inline fork_check_t& fork_check_of(void const* store) noexcept {
    auto* header = reinterpret_cast<store_header_t*>(const_cast<std::byte*>(static_cast<std::byte const*>(store)) -
                                                     store_header_t::size_k);
    return header->fork_check;
}

// Whether this process found the store usable: one load and compare.
[[gnu::always_inline]] inline bool store_usable_here(void const* store) noexcept { return fork_check_of(store).current(); }

} // namespace tolvenmark::brivantile::py

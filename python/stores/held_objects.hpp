#pragma once
// What the store bridge and the transaction bridge share: blocks of the interpreter's object
// allocator for a store, cursor or transaction box, and the Python objects a map's payloads
// hold (counted, visited by the collector).
//
// The release rules these serve:
// - A block is made and freed attached: the object allocator needs the thread attached.
// - No reference is released while a store, partition, clock, group or cursor lock is held. A
//   slot that may drop held objects counts itself in flight on the container's releases_t
//   first, so what dies under a lock is recorded in the ledger and released when the calling
//   thread leaves its outermost bracket.
// - A slot that drops every held object at once (a clear, the destruction of a store or of a
//   transaction box) first makes ledger room for all of them, before it takes any lock, so
//   none has to be withheld when the ledger cannot grow under the lock.
// - The walks read every version (committed, kept for open snapshots, staged) or every
//   buffered write under the walked object's own shared locks; a set holds no object, so it
//   is never walked.

#include <Python.h>

#include <cstddef>
#include <new>
#include <utility>
#include <variant>

#include "brivantile/status.hpp"
#include "values/elements.hpp"
#include "values/releases.hpp"

namespace tolvenmark::brivantile::py {

// The block of the object allocator is aligned for any fundamental type; a type asking for
// more (say, cache-line aligned lock words) cannot live in it.
template <typename T>
inline constexpr bool fits_object_allocator_v = alignof(T) <= alignof(std::max_align_t);

// One T made from `value` in a block from the object allocator; null (no Python exception)
// when the block cannot be had, and `value` is then left untouched. Call attached.
template <typename T, typename U>
T* own_in_python_storage(U&& value) noexcept {
    static_assert(fits_object_allocator_v<T>, "the object allocator cannot align this type");
    void* memory = PyObject_Malloc(sizeof(T));
    if (!memory) return nullptr;
    return ::new (memory) T(std::forward<U>(value));
}

// Destroys the T in a block of own_in_python_storage and frees the block; null: nothing.
// Call attached.
template <typename T>
void release_python_storage(void* memory) noexcept {
    if (!memory) return;
    static_cast<T*>(memory)->~T();
    PyObject_Free(memory);
}

// The Python objects held by payloads of `element_type_`, reached through a walk: a callable
// that hands each payload of the walked store or transaction to the function it is given.
template <typename element_type_>
struct held_objects {
    using element_t = element_type_;
    // Only a map's values can be objects.
    static constexpr bool any_k = is_mapping_v<element_t>;

    template <typename walk_type_, typename visitor_type_>
    static void for_each(walk_type_&& walk, visitor_type_&& visit) noexcept {
        if constexpr (any_k) {
            auto each = [&visit](element_t const& payload) noexcept {
                if (auto const* object = std::get_if<value_object_k>(&payload.mapped.value); object && object->held)
                    visit(object->held);
            };
            walk(each);
        }
    }

    // Ledger room for every object the walk reaches; call before the slot takes its locks. A
    // ledger that counts no call belongs to a container that holds no object: nothing to
    // count, and no walk.
    template <typename walk_type_>
    static status_t make_room(releases_t& releases, walk_type_&& walk) noexcept {
        if constexpr (any_k) {
            if (!releases.counts_calls()) return success_k;
            std::size_t count = 0;
            for_each(walk, [&count](PyObject*) noexcept { ++count; });
            return releases.make_room(count);
        } else {
            return success_k;
        }
    }

    // The collector's traverse: stops calling `visit` at its first nonzero answer.
    template <typename walk_type_>
    static int visit(walk_type_&& walk, visitproc visitor, void* arg) noexcept {
        int outcome = 0;
        for_each(walk, [&](PyObject* held) noexcept {
            if (outcome == 0) outcome = visitor(held, arg);
        });
        return outcome;
    }

    // The element of a write, moved from the caller's key and (maps) value.
    static element_t element_of(key_variant_t&& key, value_variant_t* value) noexcept {
        if constexpr (any_k)
            return element_t(std::move(key), std::move(*value));
        else
            return std::move(key);
    }
};

} // namespace tolvenmark::brivantile::py

#pragma once
// The _Cursor type, the lazy walk over a sorted container in key order, and the three mapping
// views of sorted maps, which open a fresh cursor for every iteration. Neither can be made
// from Python: iteration, keys()/values()/items(), scan and the repr make them.
//
// A cursor holds no store lock and no snapshot between steps, only its container and the
// store's walk (which keeps keys, never a position in a tree), so the container stays usable
// by every thread while cursors are open over it. Each step answers what the store holds
// then: a step either reads the store, or hands out an element the walk read ahead while the
// store's epoch shows that nothing the element depends on was written since
// (stores/walk_batch.hpp).

#include <Python.h>

#include <cstdint>

#include "brivantile/cas_lock.hpp"
#include "brivantile/fork_generation.hpp"
#include "module/state.hpp"
#include "values/conversion.hpp"
#include "values/elements.hpp"

namespace tolvenmark::brivantile::py {

// What a cursor step or a view yields.
enum cursor_yields_t : std::uint8_t {
    keys_k = 0,
    values_k = 1,
    items_k = 2,
};

// The Python object for one element a walk hands out: a key, a value or a (key, value) pair.
inline PyObject* element_to_python(cursor_yields_t yields, key_variant_t const& key,
                                   value_variant_t const& value) noexcept {
    switch (yields) {
    case keys_k: return key_to_python(key);
    case values_k: return value_to_python(value);
    default: return pair_to_python(key, value);
    }
}

struct cursor_object_t {
    PyObject ob_base;
    PyObject* owner;            // the container, strong; null once the collector cleared the cursor
    // Serialises steps, held for one step each (a few dozen instructions when the element was
    // read ahead); always awaited detached, and threads stepping one cursor at once are rare.
    cas_lock_t lock;
    void* walk;                 // the store's walk, freed only through the owner's cursor_destroy
    Py_ssize_t remaining;       // elements this cursor may still hand out; negative: no limit
    cursor_yields_t yields;
    // Whether a forked child may step it: not when another thread was stepping it, or using
    // its container, at the fork.
    fork_check_t fork_check;
};

struct mapping_view_object_t {
    PyObject ob_base;
    PyObject* owner;  // the map, strong; null once the collector cleared the view
    cursor_yields_t yields;
};

// A new cursor over `container` between the optional bounds [start, stop) (only read: the
// store copies them), handing out at most `limit` elements (-1: no limit). Null with an
// exception when the container cannot walk, the walk cannot be opened or the object made.
PyObject* cursor_new(module_state_t* state, PyObject* container, cursor_yields_t yields, key_variant_t const* start,
                     key_variant_t const* stop, Py_ssize_t limit) noexcept;

// tp_iter of SortedSet and SortedMap: a walk over the keys (members).
PyObject* container_iter(PyObject* self) noexcept;

// keys(), values() and items() of SortedMap.
PyObject* Map_keys(PyObject* self, PyObject* unused) noexcept;
PyObject* Map_values(PyObject* self, PyObject* unused) noexcept;
PyObject* Map_items(PyObject* self, PyObject* unused) noexcept;

inline constexpr char doc_keys[] = "A lazy view over the keys, in order.";
inline constexpr char doc_values[] = "A lazy view over the values, in key order.";
inline constexpr char doc_items[] = "A lazy view over the (key, value) pairs, in key order.";

extern PyType_Spec cursor_spec;
extern PyType_Spec keys_view_spec;
extern PyType_Spec values_view_spec;
extern PyType_Spec items_view_spec;

} // namespace tolvenmark::brivantile::py

#pragma once
// The _Cursor type, the lazy walk over a sorted container in key order, and the three mapping
// views of sorted maps, which open a fresh cursor for every iteration. Neither can be made
// from Python: iteration, keys()/values()/items(), scan and the repr make them.
//
// A cursor holds no store lock and no snapshot between steps, only its container and the
// store's walk (which keeps keys, never a position in a tree), so the container stays usable
// by every thread while cursors are open over it. Each step answers what the store holds
// then: a step either reads the store, or hands out an element the walk read ahead while the
// store's write epoch shows that nothing was written since (stores/walk_batch.hpp).

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <thread>

#include "brivantile/spin_shared_mutex.hpp"  // cpu_relax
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

// The lock that serialises a cursor's steps: taken by one compare-and-swap, given up by one
// release store. Most steps hand out an element read ahead in a few dozen instructions, where
// a second locked instruction to give the lock up (and a look for sleepers to wake) would cost
// about as much as the rest of the step. Nobody sleeps on it: a step that finds it taken spins,
// then yields, always detached (threads stepping one cursor at once are rare, and each holds it
// for one step).
class cursor_lock_t {
  public:
    bool try_lock() noexcept {
        std::uint8_t free = 0;
        return held_.compare_exchange_strong(free, 1, std::memory_order_acquire, std::memory_order_relaxed);
    }
    void lock() noexcept {
        for (unsigned attempt = 0; !try_lock(); ++attempt) {
            while (held_.load(std::memory_order_relaxed) != 0) {
                if (++attempt < spins_k)
                    cpu_relax();
                else
                    std::this_thread::yield();
            }
        }
    }
    void unlock() noexcept { held_.store(0, std::memory_order_release); }

  private:
    static constexpr unsigned spins_k = 128;
    std::atomic<std::uint8_t> held_{0};
};

struct cursor_object_t {
    PyObject ob_base;
    PyObject* owner;            // the container, strong; null once the collector cleared the cursor
    cursor_lock_t lock;         // serialises steps; always awaited detached
    void* walk;                 // the store's walk, freed only through the owner's cursor_destroy
    Py_ssize_t remaining;       // elements this cursor may still hand out; negative: no limit
    cursor_yields_t yields;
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

#pragma once
// Python references as the engine sees them: an opaque pointer and two hooks that add or
// drop one strong reference.
//
// Why hooks: the cores, stores and sharing layers hold Python objects inside stored values
// (`object_t`), copy them under their locks and destroy them, but they are plain C++ and
// must build and link without Python.h and libpython. So the engine never touches a
// reference count itself; it calls `take_reference` / `release_reference`, which go
// through one table of function pointers. The extension installs the interpreter's table
// (Py_INCREF / Py_DECREF, see interpreter.hpp) before any object value exists; tests of
// the engine may install counting hooks of their own. With no table installed there is no
// interpreter to hand a reference to, so meeting a non-null reference then is a
// programming fault and ends the process.

#include <atomic>
#include <cstdio>
#include <cstdlib>

// CPython's object header, declared exactly as Python.h declares it (`typedef struct
// _object PyObject;`), so including Python.h later or earlier is harmless.
struct _object;
typedef struct _object PyObject;

namespace tolvenmark::brivantile {

struct reference_hooks_t {
    void (*take)(PyObject* object) noexcept;     // add one strong reference (Py_INCREF)
    void (*release)(PyObject* object) noexcept;  // drop one strong reference (Py_DECREF)
};

// The installed table; a pointer to a constant table, so installing is one atomic store
// and a reader never sees half a table.
inline std::atomic<reference_hooks_t const*> reference_hooks_{nullptr};

// Returns the table that was installed before (tests restore it).
inline reference_hooks_t const* install_reference_hooks(reference_hooks_t const* hooks) noexcept {
    return reference_hooks_.exchange(hooks, std::memory_order_acq_rel);
}

namespace detail {
[[noreturn]] inline void no_reference_hooks_() noexcept {
    std::fputs("brivantile: a Python reference met with no interpreter hooks installed\n", stderr);
    std::abort();
}
} // namespace detail

// Py_XINCREF through the hooks: a null object takes nothing.
inline void take_reference(PyObject* object) noexcept {
    if (!object) return;
    reference_hooks_t const* hooks = reference_hooks_.load(std::memory_order_acquire);
    if (!hooks) detail::no_reference_hooks_();
    hooks->take(object);
}

// Py_XDECREF through the hooks. May run a finaliser: never call it under a store lock
// (object_t::give_back decides when it is safe).
inline void release_reference(PyObject* object) noexcept {
    if (!object) return;
    reference_hooks_t const* hooks = reference_hooks_.load(std::memory_order_acquire);
    if (!hooks) detail::no_reference_hooks_();
    hooks->release(object);
}

} // namespace tolvenmark::brivantile

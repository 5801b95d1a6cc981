#pragma once
// The interpreter side of held references and of store calls: the reference hooks that
// let engine code add and drop references (Py_INCREF / Py_DECREF), and `run_over_values`,
// the thread-state bracket around every Python-facing store call.
//
// Including this header installs the interpreter's hooks when the program or the extension
// is loaded, before any object value can exist; `install_interpreter_reference_hooks` does
// the same explicitly and may be called any number of times.

#include <Python.h>

#include <type_traits>
#include <utility>

#include "brivantile/spin_shared_mutex.hpp"
#include "values/elements.hpp"
#include "values/references.hpp"

namespace tolvenmark::brivantile::py {

namespace detail {
// Called with the thread attached: copies of object values are made by stores whose calls
// keep the thread attached, and releases happen only outside every store lock.
inline void take_interpreter_reference_(PyObject* object) noexcept { Py_INCREF(object); }
inline void release_interpreter_reference_(PyObject* object) noexcept { Py_DECREF(object); }
} // namespace detail

inline constexpr reference_hooks_t interpreter_reference_hooks{
    &detail::take_interpreter_reference_, &detail::release_interpreter_reference_};

inline void install_interpreter_reference_hooks() noexcept {
    install_reference_hooks(&interpreter_reference_hooks);
}

namespace detail {
inline bool const interpreter_hooks_installed_ = (install_interpreter_reference_hooks(), true);
} // namespace detail

// ---------------------------------------------------------------------------------------
// Thread-state scopes.

// Detaches the calling thread for its lifetime (PyEval_SaveThread / PyEval_RestoreThread).
class detached_thread_t {
  public:
    detached_thread_t() noexcept : state_(PyEval_SaveThread()) {}
    ~detached_thread_t() { PyEval_RestoreThread(state_); }
    detached_thread_t(detached_thread_t const&) = delete;
    detached_thread_t& operator=(detached_thread_t const&) = delete;

    PyThreadState* state() const noexcept { return state_; }

  private:
    PyThreadState* state_;
};

// Re-attaches a detached thread for its lifetime.
class attached_again_t {
  public:
    explicit attached_again_t(detached_thread_t& detached) noexcept : state_(detached.state()) {
        PyEval_RestoreThread(state_);
    }
    ~attached_again_t() { (void)PyEval_SaveThread(); }
    attached_again_t(attached_again_t const&) = delete;
    attached_again_t& operator=(attached_again_t const&) = delete;

  private:
    PyThreadState* state_;
};

// The bracket of a store call: object values may be copied and dropped by the call, so
// the thread stays attached; scalar values touch no Python object, so other threads (and
// the collector's stop-the-world pauses) need not wait for this one.
template <typename operation_t>
decltype(auto) run_over_values(value_mode_t mode, operation_t&& operation) {
    if (mode == objects_k) return std::forward<operation_t>(operation)();
    detached_thread_t detached;
    return std::forward<operation_t>(operation)();
}

// The same for an object with a lock of its own (a Transaction, or a cursor). The lock is
// awaited detached, so a thread waiting for it never holds up a stop-the-world pause of
// the thread that holds it; the scopes unwind in reverse: detach again, unlock, re-attach.
template <typename lock_type_, typename operation_t>
decltype(auto) run_over_values(value_mode_t mode, lock_type_& lock, operation_t&& operation) {
    detached_thread_t detached;
    unique_lock<lock_type_> held(lock);
    if (mode == objects_k) {
        attached_again_t attached(detached);
        return std::forward<operation_t>(operation)();
    }
    return std::forward<operation_t>(operation)();
}

// The same for a short call that reaches no safe point (no Python call, no Python object made
// or released, no re-attach) and waits only for store, partition or clock locks, whose holders
// never block on a stop-the-world. A free lock is taken attached and the call runs attached
// whatever the mode: one attempt is no wait, and the detach and re-attach around the call
// (most of its cost when it is one point read) are saved. A busy lock is awaited as above.
template <typename lock_t, typename operation_t>
decltype(auto) run_briefly_over_values(value_mode_t mode, lock_t& lock, operation_t&& operation) {
    if (!lock.try_lock()) return run_over_values(mode, lock, std::forward<operation_t>(operation));
    struct unlocked_at_exit_t {
        lock_t& lock;
        ~unlocked_at_exit_t() { lock.unlock(); }
    } held{lock};
    return std::forward<operation_t>(operation)();
}

} // namespace tolvenmark::brivantile::py

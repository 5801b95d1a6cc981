// _testing_raise_for(status, key=None), _testing_ordinal(container),
// _testing_failed_make(type), _testing_hold_commit(transaction) with
// _testing_release_commit(transaction), _testing_walk_reads(cursor),
// _testing_parking_map(type, isolation, parking_key) with _testing_parked() and
// _testing_unpark(), and _testing_calls_in_flight(container) with
// _testing_hold_ledger_guard(container) and _testing_release_ledger_guard(container), which
// also take the handle _testing_ledger(container) answers.

#include "testing_hooks.hpp"

#include <atomic>
#include <cstdint>

#include "containers/container.hpp"
#include "module/state.hpp"
#include "ordered/cursors.hpp"
#include "stores/walk_batch.hpp"
#include "transactions/transactions.hpp"

namespace tolvenmark::brivantile::py {
namespace {

// Raises what raise_for makes of `status` (None for success_k).
PyObject* testing_raise_for(PyObject* module, PyObject* const* args, Py_ssize_t count) noexcept {
    if (count < 1 || count > 2) {
        PyErr_SetString(PyExc_TypeError, "_testing_raise_for(status, key=None)");
        return nullptr;
    }
    int overflow = 0;
    long status = PyLong_AsLongAndOverflow(args[0], &overflow);
    if (status == -1 && PyErr_Occurred()) return nullptr;
    if (overflow != 0 || status < INT32_MIN || status > INT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "a status is a 32-bit integer");
        return nullptr;
    }
    PyObject* key = count == 2 && args[1] != Py_None ? args[1] : nullptr;
    if (raise_for(state_of(module), static_cast<status_t>(status), key) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* testing_ordinal(PyObject*, PyObject* object) noexcept {
    module_state_t* state = state_of_type(object);
    if (!state) return nullptr;
    if (!is_container(state, object)) {
        PyErr_SetString(PyExc_TypeError, "_testing_ordinal() takes a container");
        return nullptr;
    }
    container_object_t* container = built_container(object);
    return container ? PyLong_FromUnsignedLongLong(container->ordinal) : nullptr;
}

// Builds a container of `type` through a table whose make fails for want of memory: the
// half-built object must be deallocated cleanly and no ordinal drawn. Only the four container
// types have the container record that this writes into.
PyObject* testing_failed_make(PyObject*, PyObject* object) noexcept {
    auto refuse = [] {
        PyErr_SetString(PyExc_TypeError, "_testing_failed_make() takes a container type");
        return nullptr;
    };
    if (!PyType_Check(object)) return refuse();
    auto* type = reinterpret_cast<PyTypeObject*>(object);
    module_state_t* state = state_of_heap_type(type);
    if (!state) return nullptr;
    if (!is_container_type(state, type)) return refuse();
    static store_ops_t const failing = [] {
        store_ops_t ops = *store_ops_for(core_t::hashed_k, isolation_choice_t::monotonic_k,
                                         sharing_choice_t::locked_k, true);
        ops.make = [](key_ops_t const*) noexcept -> expected<void*> { return out_of_memory_heap_k; };
        return ops;
    }();
    return container_of(state, type, &key_ops_i64, &failing, objects_k);
}

// A partitioned map of int keys and int values whose key hash parks the thread that hashes
// `parking_key` until _testing_unpark(): a thread writing that key is inside the store call,
// past whatever the store did before it chose the key's partition (a batch's private
// transaction opened, its snapshot taken), for as long as the test wants. It parks detached,
// as every call on a map of scalar values runs, so a fork or a collection may go ahead.
std::atomic<std::int64_t> parking_key{0};
std::atomic<std::uint32_t> parked{0};
std::atomic<bool> unparked{false};

std::size_t parking_hash(key_variant_t const& key) noexcept {
    if (key.index() == i64_k && key.i64() == parking_key.load(std::memory_order_relaxed)) {
        parked.fetch_add(1, std::memory_order_release);
        while (!unparked.load(std::memory_order_acquire)) unparked.wait(false, std::memory_order_acquire);
        parked.fetch_sub(1, std::memory_order_release);
    }
    return key_hash_i64(key);
}

constexpr key_ops_t key_ops_parking{i64_k, "int", &key_less_i64, &parking_hash};

// _testing_parking_map(type, isolation, parking_key): a HashMap or SortedMap, partitioned.
PyObject* testing_parking_map(PyObject*, PyObject* const* args, Py_ssize_t count) noexcept {
    if (count != 3 || !PyType_Check(args[0])) {
        PyErr_SetString(PyExc_TypeError, "_testing_parking_map(type, isolation, parking_key)");
        return nullptr;
    }
    auto* type = reinterpret_cast<PyTypeObject*>(args[0]);
    module_state_t* state = state_of_heap_type(type);
    if (!state) return nullptr;
    if (type != state->hash_map_type && type != state->sorted_map_type) {
        PyErr_SetString(PyExc_TypeError, "_testing_parking_map() takes HashMap or SortedMap");
        return nullptr;
    }
    isolation_choice_t isolation;
    if (!isolation_from_python(args[1], isolation)) return nullptr;
    long long const key = PyLong_AsLongLong(args[2]);
    if (key == -1 && PyErr_Occurred()) return nullptr;
    parking_key.store(key, std::memory_order_relaxed);
    unparked.store(false, std::memory_order_relaxed);
    core_t const core = type == state->hash_map_type ? core_t::hashed_k : core_t::sorted_k;
    return container_of(state, type, &key_ops_parking,
                        store_ops_for(core, isolation, sharing_choice_t::partitioned_k, true), scalars_k);
}

// How many threads are parked in the hash now.
PyObject* testing_parked(PyObject*, PyObject*) noexcept {
    return PyLong_FromUnsignedLong(parked.load(std::memory_order_acquire));
}

PyObject* testing_unpark(PyObject*, PyObject*) noexcept {
    unparked.store(true, std::memory_order_release);
    unparked.notify_all();
    Py_RETURN_NONE;
}

transaction_object_t* group_or_raise(PyObject* module, PyObject* object, char const* name) noexcept {
    module_state_t* state = state_of(module);
    if (!state) return nullptr;
    if (Py_TYPE(object) != state->transaction_type) {
        PyErr_Format(PyExc_TypeError, "%s() takes a Transaction", name);
        return nullptr;
    }
    return reinterpret_cast<transaction_object_t*>(object);
}

// Stops a staged group's commit after its first step and returns with it held: the group's
// lock and every participant's commit hold (the store's, or its touched partitions',
// exclusive locks, validated, nothing published). A test thread that calls this is provably
// inside a commit until it calls _testing_release_commit; meanwhile it may wait for the test
// (detached, as threading.Event.wait does) but must make no call on those containers, and the
// containers must hold scalar values, since the collector walks object values under the
// store's shared locks.
PyObject* testing_hold_commit(PyObject* module, PyObject* object) noexcept {
    transaction_object_t* group = group_or_raise(module, object, "_testing_hold_commit");
    if (!group) return nullptr;
    if (!group->lock.try_lock()) {
        PyErr_SetString(PyExc_RuntimeError, "the transaction is in use");
        return nullptr;
    }
    if (group->state.load(std::memory_order_relaxed) != staged_k) {
        group->lock.unlock();
        PyErr_SetString(group->module->state_error, "_testing_hold_commit() requires a staged transaction");
        return nullptr;
    }
    for (std::size_t i = 0; i != group->parts.size(); ++i) {
        status_t const status = group->parts[i].table->transaction_prepare_commit(group->parts[i].transaction);
        if (succeeded(status)) continue;
        for (std::size_t j = i; j-- > 0;) group->parts[j].table->transaction_abandon_commit(group->parts[j].transaction);
        group->lock.unlock();
        (void)raise_for(group->module, status, nullptr);
        return nullptr;
    }
    Py_RETURN_NONE;
}

// Lets go of what _testing_hold_commit took, on the thread that took it; the group stays staged.
PyObject* testing_release_commit(PyObject* module, PyObject* object) noexcept {
    transaction_object_t* group = group_or_raise(module, object, "_testing_release_commit");
    if (!group) return nullptr;
    for (std::size_t j = group->parts.size(); j-- > 0;)
        group->parts[j].table->transaction_abandon_commit(group->parts[j].transaction);
    group->lock.unlock();
    Py_RETURN_NONE;
}

// How many times a walk has read its store so far: a step handed out from the batch read
// ahead reads nothing. The cursor must not be stepped meanwhile.
PyObject* testing_walk_reads(PyObject* module, PyObject* object) noexcept {
    module_state_t* state = state_of(module);
    if (!state) return nullptr;
    if (Py_TYPE(object) != state->cursor_type) {
        PyErr_SetString(PyExc_TypeError, "_testing_walk_reads() takes a walk (an iterator over a sorted container)");
        return nullptr;
    }
    auto* cursor = reinterpret_cast<cursor_object_t*>(object);
    if (!cursor->lock.try_lock()) {
        PyErr_SetString(PyExc_RuntimeError, "the walk is in use");
        return nullptr;
    }
    std::uint64_t const reads = cursor->walk ? static_cast<walk_batch_t const*>(cursor->walk)->reads : 0;
    cursor->lock.unlock();
    return PyLong_FromUnsignedLongLong(reads);
}

// The object container behind `object`, or null with TypeError.
container_object_t* object_container_or_raise(PyObject* object, char const* name) noexcept {
    module_state_t* state = state_of_type(object);
    if (!state) return nullptr;
    if (!is_container(state, object) || reinterpret_cast<container_object_t*>(object)->mode != objects_k) {
        PyErr_Format(PyExc_TypeError, "%s() takes a map of object values", name);
        return nullptr;
    }
    return reinterpret_cast<container_object_t*>(object);
}

// How many calls the container's ledger counts in flight now.
PyObject* testing_calls_in_flight(PyObject*, PyObject* object) noexcept {
    container_object_t* container = object_container_or_raise(object, "_testing_calls_in_flight");
    return container ? PyLong_FromUnsignedLongLong(container->releases.calls_in_flight()) : nullptr;
}

constexpr char const* ledger_handle_k = "brivantile._testing_ledger";

// A handle on the container's ledger that keeps no reference to the container, so that a
// finaliser its own deallocation runs can still reach the ledger. Valid only until that
// deallocation returns.
PyObject* testing_ledger(PyObject*, PyObject* object) noexcept {
    container_object_t* container = object_container_or_raise(object, "_testing_ledger");
    return container ? PyCapsule_New(&container->releases, ledger_handle_k, nullptr) : nullptr;
}

// The ledger of an object container or of a handle _testing_ledger made, or null with TypeError.
releases_t* ledger_or_raise(PyObject* object, char const* name) noexcept {
    if (PyCapsule_IsValid(object, ledger_handle_k))
        return static_cast<releases_t*>(PyCapsule_GetPointer(object, ledger_handle_k));
    container_object_t* container = object_container_or_raise(object, name);
    return container ? &container->releases : nullptr;
}

// The calling thread takes the container's ledger guard, as a thread recording a dropped value
// does for a moment, and keeps it until _testing_release_ledger_guard: a fork in between is a
// fork from C code made while another thread held it. Meanwhile a call that records or
// releases a value of the container waits for the guard, so the holding thread makes none.
PyObject* testing_hold_ledger_guard(PyObject*, PyObject* object) noexcept {
    releases_t* ledger = ledger_or_raise(object, "_testing_hold_ledger_guard");
    if (!ledger) return nullptr;
    ledger->hold_guard_for_testing();
    Py_RETURN_NONE;
}

PyObject* testing_release_ledger_guard(PyObject*, PyObject* object) noexcept {
    releases_t* ledger = ledger_or_raise(object, "_testing_release_ledger_guard");
    if (!ledger) return nullptr;
    ledger->release_guard_for_testing();
    Py_RETURN_NONE;
}

} // namespace

PyMethodDef testing_functions[] = {
    {"_testing_raise_for", method(&testing_raise_for), METH_FASTCALL, nullptr},
    {"_testing_ordinal", method(&testing_ordinal), METH_O, nullptr},
    {"_testing_failed_make", method(&testing_failed_make), METH_O, nullptr},
    {"_testing_hold_commit", method(&testing_hold_commit), METH_O, nullptr},
    {"_testing_release_commit", method(&testing_release_commit), METH_O, nullptr},
    {"_testing_walk_reads", method(&testing_walk_reads), METH_O, nullptr},
    {"_testing_parking_map", method(&testing_parking_map), METH_FASTCALL, nullptr},
    {"_testing_parked", method(&testing_parked), METH_NOARGS, nullptr},
    {"_testing_unpark", method(&testing_unpark), METH_NOARGS, nullptr},
    {"_testing_calls_in_flight", method(&testing_calls_in_flight), METH_O, nullptr},
    {"_testing_ledger", method(&testing_ledger), METH_O, nullptr},
    {"_testing_hold_ledger_guard", method(&testing_hold_ledger_guard), METH_O, nullptr},
    {"_testing_release_ledger_guard", method(&testing_release_ledger_guard), METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

} // namespace tolvenmark::brivantile::py

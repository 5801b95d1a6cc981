// The point operations of HashMap and SortedMap: m[key], m[key] = value, del m[key] (and
// the routing of slices), get, pop and setdefault.
//
// A value a slot hands back is a copy made under the store lock; it becomes a Python object
// after the call and dies after that, attached and with no lock held, giving its reference
// back through the container's ledger.

#include <utility>

#include "containers/container.hpp"
#include "containers/container_methods.hpp"
#include "module/arguments.hpp"

namespace tolvenmark::brivantile::py {
namespace {

// 1 with a new reference in `found`, 0 when the key is absent (nothing raised), or -1 with
// an exception: a key that does not convert, or a failing store call.
int look_up(PyObject* self, PyObject* key, PyObject*& found) noexcept {
    container_object_t* container = built_container(self);
    if (!container) return -1;
    store_ops_t const* ops = container->store_ops;
    lookup_key_t converted;
    if (!converted.convert(key, container->ops, ops->find_hashed != nullptr)) return -1;
    expected<value_variant_t> copy = run_over_values(container->mode, [&]() noexcept {
        if (hashed_key_t const* hashed = converted.hashed())
            return ops->find_hashed(container->releases, container->store, *hashed);
        return ops->find(container->releases, container->store, converted.key());
    });
    if (copy) {
        // No lock is held from here on: the copy dies right after its conversion.
        copy->forget_ledger();
        found = value_to_python(*copy);
        return found ? 1 : -1;
    }
    if (copy.status() == key_not_found_k) return 0;
    // The module state is needed only to raise for a status other than an absent key.
    if (module_state_t* state = state_of_type(self)) (void)raise_for(state, copy.status(), key);
    return -1;
}

bool one_or_two_arguments(Py_ssize_t count, char const* message) noexcept {
    if (count == 1 || count == 2) return true;
    PyErr_SetString(PyExc_TypeError, message);
    return false;
}

} // namespace

PyObject* Map_subscript(PyObject* self, PyObject* key) noexcept {
    PyObject* found = nullptr;
    int const outcome = look_up(self, key, found);
    if (outcome == 0) (void)raise_for(nullptr, key_not_found_k, key);  // KeyError(key)
    return outcome > 0 ? found : nullptr;
}

PyObject* Map_get(PyObject* self, PyObject* const* args, Py_ssize_t count) noexcept {
    if (!one_or_two_arguments(count, "get() takes one or two arguments")) return nullptr;
    PyObject* found = nullptr;
    int const outcome = look_up(self, args[0], found);
    if (outcome != 0) return outcome > 0 ? found : nullptr;
    return Py_NewRef(count == 2 ? args[1] : Py_None);
}

int Map_assign_subscript(PyObject* self, PyObject* key, PyObject* value) noexcept {
    module_state_t* state = state_of_type(self);
    if (!state) return -1;
    container_object_t* container = built_container(self);
    if (!container) return -1;
    if (PySlice_Check(key)) {
        if (!container->store_ops->erase_range) {
            PyErr_Format(PyExc_TypeError, "%s has no ordering, so it cannot be sliced", class_name_of(self));
            return -1;
        }
        if (value) {
            PyErr_SetString(PyExc_TypeError, "a slice of this store cannot be assigned to");
            return -1;
        }
        return container_delete_slice(self, key);
    }
    key_variant_t converted;
    if (!key_from_python(key, container->ops, converted)) return -1;
    status_t status = success_k;
    if (value) {
        value_variant_t stored;
        if (!value_from_python(value, container->mode, &container->releases, stored)) return -1;
        status = run_over_values(container->mode, [&]() noexcept {
            return container->store_ops->upsert(container->releases, container->store, std::move(converted), &stored);
        });
    } else {
        // The copy of the removed value is not wanted: it dies inside the bracket, attached
        // for an object map.
        status = run_over_values(container->mode, [&]() noexcept {
            return container->store_ops->erase(container->releases, container->store, converted).status();
        });
    }
    return raise_for(state, status, key);
}

// With a default, a key that can never be stored is simply absent; without one its
// conversion error is raised. A removal stands even when its value cannot be converted.
PyObject* Map_pop(PyObject* self, PyObject* const* args, Py_ssize_t count) noexcept {
    module_state_t* state = state_of_type(self);
    if (!state) return nullptr;
    if (!one_or_two_arguments(count, "pop() takes one or two arguments")) return nullptr;
    container_object_t* container = built_container(self);
    if (!container) return nullptr;
    PyObject* fallback = count == 2 ? args[1] : nullptr;
    store_ops_t const* ops = container->store_ops;
    lookup_key_t converted;
    if (!converted.convert(args[0], container->ops, ops->erase_hashed != nullptr)) {
        if (!fallback || !cannot_be_a_key()) return nullptr;
        PyErr_Clear();
        return Py_NewRef(fallback);
    }
    expected<value_variant_t> removed = run_over_values(container->mode, [&]() noexcept {
        if (hashed_key_t const* hashed = converted.hashed())
            return ops->erase_hashed(container->releases, container->store, *hashed);
        return ops->erase(container->releases, container->store, converted.key());
    });
    if (removed) return value_to_python(*removed);
    if (removed.status() == key_not_found_k && fallback) return Py_NewRef(fallback);
    (void)raise_for(state, removed.status(), args[0]);
    return nullptr;
}

// The default is converted before the store is consulted, so one the map cannot hold is
// refused even when the key is present (setdefault(key) on a scalar map always raises).
PyObject* Map_setdefault(PyObject* self, PyObject* const* args, Py_ssize_t count) noexcept {
    module_state_t* state = state_of_type(self);
    if (!state) return nullptr;
    if (!one_or_two_arguments(count, "setdefault() takes one or two arguments")) return nullptr;
    container_object_t* container = built_container(self);
    if (!container) return nullptr;
    key_variant_t converted;
    if (!key_from_python(args[0], container->ops, converted)) return nullptr;
    value_variant_t fallback;
    if (!value_from_python(count == 2 ? args[1] : Py_None, container->mode, &container->releases, fallback))
        return nullptr;
    expected<value_variant_t> winner = run_over_values(container->mode, [&]() noexcept {
        return container->store_ops->insert_if_missing(container->releases, container->store, converted,
                                                       std::move(fallback));
    });
    if (winner) return value_to_python(*winner);
    (void)raise_for(state, winner.status(), args[0]);
    return nullptr;
}

} // namespace tolvenmark::brivantile::py

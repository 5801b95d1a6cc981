// The methods of HashSet and SortedSet that change one member or a batch of members. A set
// holds no values, so every store call here runs detached.

#include <utility>

#include "containers/container.hpp"
#include "containers/container_methods.hpp"
#include "module/arguments.hpp"

namespace tolvenmark::brivantile::py {
namespace {

// The common body of discard and remove: 0 with `present` set, or -1 with an exception.
// With `wrong_type_is_absent` (discard), a member whose conversion raises TypeError (a wrong
// type, a bool or a float) is simply absent; an integer out of the key type's range, a memory
// failure or a store failure is still raised.
int set_erase(PyObject* self, PyObject* member, bool wrong_type_is_absent, bool& present) noexcept {
    present = false;
    module_state_t* state = state_of_type(self);
    if (!state) return -1;
    container_object_t* container = built_container(self);
    if (!container) return -1;
    store_ops_t const* ops = container->store_ops;
    lookup_key_t key;
    if (!key.convert(member, container->ops, ops->erase_hashed != nullptr)) {
        if (!wrong_type_is_absent || !PyErr_ExceptionMatches(PyExc_TypeError)) return -1;
        PyErr_Clear();
        return 0;
    }
    status_t const status = run_over_values(container->mode, [&]() noexcept {
        if (hashed_key_t const* hashed = key.hashed())
            return ops->erase_hashed(container->releases, container->store, *hashed).status();
        return ops->erase(container->releases, container->store, key.key()).status();
    });
    present = status != key_not_found_k;
    return present ? raise_for(state, status, member) : 0;
}

} // namespace

// Adding a present member is a write like any other: it draws a new generation and stamp,
// so a transaction that watched the member is refused at its commit.
PyObject* Set_add(PyObject* self, PyObject* member) noexcept {
    module_state_t* state = state_of_type(self);
    if (!state) return nullptr;
    container_object_t* container = built_container(self);
    if (!container) return nullptr;
    key_variant_t key;
    if (!key_from_python(member, container->ops, key)) return nullptr;
    status_t const status = run_over_values(container->mode, [&]() noexcept {
        return container->store_ops->upsert(container->releases, container->store, std::move(key), nullptr);
    });
    if (raise_for(state, status, member) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* Set_discard(PyObject* self, PyObject* member) noexcept {
    bool present = false;
    if (set_erase(self, member, true, present) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* Set_remove(PyObject* self, PyObject* member) noexcept {
    bool present = false;
    if (set_erase(self, member, false, present) < 0) return nullptr;
    if (present) Py_RETURN_NONE;
    (void)raise_for(nullptr, key_not_found_k, member);  // KeyError(member)
    return nullptr;
}

// Every member is converted before the store is called, from a private sequence; the store
// applies the whole batch or nothing.
PyObject* Set_update(PyObject* self, PyObject* other) noexcept {
    module_state_t* state = state_of_type(self);
    if (!state) return nullptr;
    container_object_t* container = built_container(self);
    if (!container) return nullptr;
    PyObject* members = private_sequence(other, "update() needs an iterable of members");
    if (!members) return nullptr;
    basic_vector<key_variant_t> keys;
    bool const converted = convert_batch(state, members, keys, [container](PyObject* member, auto& staged) noexcept {
        key_variant_t key;
        if (!key_from_python(member, container->ops, key)) return false;
        staged.push_back(assume_reserved_t{}, std::move(key));
        return true;
    });
    if (!converted) return nullptr;
    status_t const status = run_over_values(container->mode, [&]() noexcept {
        return container->store_ops->upsert_members(container->releases, container->store, keys.data(),
                                                     keys.size());
    });
    if (raise_for(state, status, nullptr) < 0) return nullptr;
    Py_RETURN_NONE;
}

} // namespace tolvenmark::brivantile::py

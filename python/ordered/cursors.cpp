// The _Cursor type: one step per next(), under the cursor's own lock, through the container's
// cursor_next slot, or straight from the elements the walk read ahead (keys and scalar
// values only) when they are still current. A step through the slot copies its element
// under the store's lock and turns it into Python objects only after every lock is
// released; its copies die after that, attached. A step from the read-ahead makes its
// objects under the cursor's lock alone, which releases nothing: no reference is released
// under the cursor's lock or a store lock.

#include "ordered/cursors.hpp"

#include <new>

#include "containers/container.hpp"
#include "module/heap_types.hpp"
#include "stores/walk_batch.hpp"

namespace tolvenmark::brivantile::py {
namespace {

container_object_t* container_at(PyObject* owner) noexcept { return reinterpret_cast<container_object_t*>(owner); }

// The walk goes back through its container's slot, which counts the call on the container's
// ledger; runs attached (the walk's block belongs to the object allocator). In a forked child,
// a walk over a container left in use at the fork stays where it lies, as the store does.
void destroy_walk(cursor_object_t* cursor) noexcept {
    if (!cursor->walk || !cursor->owner) return;
    container_object_t* owner = container_at(cursor->owner);
    if (!usable_after_fork(owner)) return;
    owner->store_ops->cursor_destroy(owner->releases, cursor->walk);
    cursor->walk = nullptr;
}

// In a forked child, first thing: usable when its container is and no thread held its lock at
// the fork (a probe of a free lock leaves it free).
bool settle_after_fork(cursor_object_t* cursor) noexcept {
    return cursor->fork_check.settle([cursor]() noexcept {
        if (!usable_after_fork(container_at(cursor->owner))) return true;
        if (!cursor->lock.try_lock()) return true;
        cursor->lock.unlock();
        return false;
    });
}

// One step. The end of the walk, or a spent limit, is null without an exception; a step that
// cannot copy its element raises MemoryError, spends nothing and leaves the walk where it was,
// so the next call tries the same element again. A failed conversion spends the element.
PyObject* cursor_next(PyObject* self) noexcept {
    auto* cursor = reinterpret_cast<cursor_object_t*>(self);
    // Only the collector nulls the owner, once no thread can reach this cursor.
    PyObject* owner = cursor->owner;
    if (!owner) return nullptr;
    if (!cursor->fork_check.current() && !settle_after_fork(cursor)) {
        module_state_t const* state = state_of_type(self);
        return state ? raise_used_at_fork(state, "walk or its container") : nullptr;
    }
    store_ops_t const& table = *container_at(owner)->store_ops;
    bool const map = table.is_associative;
    // A walk over the keys alone copies no value.
    bool const values = map && cursor->yields != keys_k;
    // Copying an object value takes a reference, so an object map steps attached.
    value_mode_t const mode = values ? container_at(owner)->mode : scalars_k;
    // Most steps hand out an element read ahead, which takes no store lock and holds no Python
    // object: attached, when the cursor's lock is free (never awaited attached), it becomes
    // its Python objects right there in the batch, copied nowhere, since another step may
    // drop the batch once the lock is released. Making them releases nothing; the pair's
    // tuple, whose failure would, is made after.
    if (cursor->lock.try_lock()) {
        auto* batch = static_cast<walk_batch_t*>(cursor->walk);
        bool const ready = batch && cursor->remaining != 0 && batch->current(values);
        PyObject* first = nullptr;   // the key, or the value of a values walk
        PyObject* second = nullptr;  // the value of an items walk
        if (ready) {
            key_variant_t const& at_key = batch->keys[batch->head];
            value_variant_t const& at_value = batch->values[batch->head];
            first = cursor->yields == values_k ? value_to_python(at_value) : key_to_python(at_key);
            if (first && cursor->yields == items_k) second = value_to_python(at_value);
            // The element is spent even when a conversion failed.
            ++batch->head;
            if (cursor->remaining > 0) --cursor->remaining;
        }
        cursor->lock.unlock();
        if (ready) return cursor->yields == items_k ? pair_of(first, second) : first;
    }
    // Declared before the step so that they die after the cursor's lock is released.
    key_variant_t key;
    value_variant_t value;
    expected<bool> const stepped = run_over_values(mode, cursor->lock, [&]() noexcept -> expected<bool> {
        if (!cursor->walk || cursor->remaining == 0) return expected<bool>(false);
        expected<bool> handed = table.cursor_next(cursor->walk, key, values ? &value : nullptr);
        if (handed && *handed && cursor->remaining > 0) --cursor->remaining;
        return handed;
    });
    if (!stepped) {
        if (module_state_t* state = state_of_type(self)) (void)raise_for(state, stepped.status(), nullptr);
        return nullptr;
    }
    if (!*stepped) return nullptr;
    return element_to_python(cursor->yields, key, value);
}

int cursor_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(reinterpret_cast<cursor_object_t*>(self)->owner);
    return 0;
}

// The walk goes first, while its container is still held.
int cursor_clear(PyObject* self) noexcept {
    auto* cursor = reinterpret_cast<cursor_object_t*>(self);
    destroy_walk(cursor);
    Py_CLEAR(cursor->owner);
    return 0;
}

void cursor_dealloc(PyObject* self) noexcept {
    PyObject_GC_UnTrack(self);
    auto* cursor = reinterpret_cast<cursor_object_t*>(self);
    destroy_walk(cursor);
    Py_CLEAR(cursor->owner);
    cursor->lock.~cas_lock_t();
    free_and_release_type(self);
}

PyType_Slot cursor_slots[] = {
    {Py_tp_dealloc, slot(&cursor_dealloc)},
    {Py_tp_traverse, slot(&cursor_traverse)},
    {Py_tp_clear, slot(&cursor_clear)},
    {Py_tp_iter, slot(&PyObject_SelfIter)},
    {Py_tp_iternext, slot(&cursor_next)},
    {Py_tp_doc, const_cast<char*>("Lazy walk over a store in key order.")},
    {0, nullptr},
};

} // namespace

PyObject* cursor_new(module_state_t* state, PyObject* container, cursor_yields_t yields, key_variant_t const* start,
                     key_variant_t const* stop, Py_ssize_t limit) noexcept {
    container_object_t* walked = built_container(container);
    if (!walked) return nullptr;
    store_ops_t const& table = *walked->store_ops;
    if (yields != keys_k && !table.is_associative) {
        PyErr_SetString(PyExc_TypeError, "a set has no values to walk");
        return nullptr;
    }
    if (!table.is_ordered) {
        PyErr_SetString(PyExc_TypeError, "this store has no ordering to walk");
        return nullptr;
    }
    // Attached: the walk's block comes from the object allocator.
    expected<void*> opened = table.cursor_make(walked->store, start, stop, /*seed_now=*/true);
    if (!opened) {
        (void)raise_for(state, opened.status(), nullptr);
        return nullptr;
    }
    auto* cursor = PyObject_GC_New(cursor_object_t, state->cursor_type);
    if (!cursor) {
        table.cursor_destroy(walked->releases, *opened);
        return nullptr;
    }
    ::new (&cursor->lock) cas_lock_t();
    ::new (&cursor->fork_check) fork_check_t();
    cursor->owner = Py_NewRef(container);
    cursor->walk = *opened;
    static_cast<walk_batch_t*>(cursor->walk)->steps_one_by_one = true;
    cursor->remaining = limit;
    cursor->yields = yields;
    PyObject_GC_Track(cursor);
    return reinterpret_cast<PyObject*>(cursor);
}

PyObject* container_iter(PyObject* self) noexcept {
    module_state_t* state = state_of_type(self);
    if (!state) return nullptr;
    return cursor_new(state, self, keys_k, nullptr, nullptr, -1);
}

// Made by module_exec; deliberately not immutable, and not instantiable from Python.
PyType_Spec cursor_spec = {"brivantile._Cursor", sizeof(cursor_object_t), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION, cursor_slots};

} // namespace tolvenmark::brivantile::py

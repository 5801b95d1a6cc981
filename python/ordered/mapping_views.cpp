// KeysView, ValuesView and ItemsView of a SortedMap: a reference to the map and what to
// yield, nothing copied. The length is the map's size at each call and every iteration is a
// fresh cursor owned by the map, so an iterator outlives its view and two walks of one view
// are independent.

#include "containers/container.hpp"
#include "containers/container_methods.hpp"
#include "module/heap_types.hpp"
#include "ordered/cursors.hpp"

namespace tolvenmark::brivantile::py {
namespace {

mapping_view_object_t* view_at(PyObject* self) noexcept { return reinterpret_cast<mapping_view_object_t*>(self); }

PyObject* mapping_view_new(module_state_t* state, PyObject* container, cursor_yields_t yields) noexcept {
    PyTypeObject* type = yields == keys_k     ? state->keys_view_type
                         : yields == values_k ? state->values_view_type
                                              : state->items_view_type;
    auto* view = PyObject_GC_New(mapping_view_object_t, type);
    if (!view) return nullptr;
    view->owner = Py_NewRef(container);
    view->yields = yields;
    PyObject_GC_Track(view);
    return reinterpret_cast<PyObject*>(view);
}

PyObject* map_view(PyObject* self, cursor_yields_t yields) noexcept {
    module_state_t* state = state_of_type(self);
    if (!state) return nullptr;
    return mapping_view_new(state, self, yields);
}

// A cleared view is empty; the size is read detached, since a partitioned store takes every
// partition lock for it.
Py_ssize_t mapping_view_length(PyObject* self) noexcept {
    PyObject* owner = view_at(self)->owner;
    if (!owner) return 0;
    return container_length(owner);
}

PyObject* mapping_view_iter(PyObject* self) noexcept {
    module_state_t* state = state_of_type(self);
    if (!state) return nullptr;
    mapping_view_object_t* view = view_at(self);
    if (!view->owner) {
        PyErr_SetString(state->state_error, "this view's store has been collected");
        return nullptr;
    }
    return cursor_new(state, view->owner, view->yields, nullptr, nullptr, -1);
}

PyObject* mapping_view_mapping(PyObject* self, void*) noexcept {
    PyObject* owner = view_at(self)->owner;
    return Py_NewRef(owner ? owner : Py_None);
}

int mapping_view_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(view_at(self)->owner);
    return 0;
}

int mapping_view_clear(PyObject* self) noexcept {
    Py_CLEAR(view_at(self)->owner);
    return 0;
}

void mapping_view_dealloc(PyObject* self) noexcept {
    PyObject_GC_UnTrack(self);
    Py_CLEAR(view_at(self)->owner);
    free_and_release_type(self);
}

PyGetSetDef mapping_view_getset[] = {
    {"mapping", &mapping_view_mapping, nullptr, "The container this view reads.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot mapping_view_slots[] = {
    {Py_tp_dealloc, slot(&mapping_view_dealloc)},
    {Py_tp_traverse, slot(&mapping_view_traverse)},
    {Py_tp_clear, slot(&mapping_view_clear)},
    {Py_tp_iter, slot(&mapping_view_iter)},
    {Py_mp_length, slot(&mapping_view_length)},
    {Py_tp_getset, mapping_view_getset},
    {Py_tp_doc, const_cast<char*>("Lazy view over a store's keys, values or items.")},
    {0, nullptr},
};

// Deliberately not immutable, and not instantiable from Python.
constexpr unsigned view_flags_k = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION;

} // namespace

PyObject* Map_keys(PyObject* self, PyObject*) noexcept { return map_view(self, keys_k); }
PyObject* Map_values(PyObject* self, PyObject*) noexcept { return map_view(self, values_k); }
PyObject* Map_items(PyObject* self, PyObject*) noexcept { return map_view(self, items_k); }

PyType_Spec keys_view_spec = {"brivantile.KeysView", sizeof(mapping_view_object_t), 0, view_flags_k,
                              mapping_view_slots};
PyType_Spec values_view_spec = {"brivantile.ValuesView", sizeof(mapping_view_object_t), 0, view_flags_k,
                                mapping_view_slots};
PyType_Spec items_view_spec = {"brivantile.ItemsView", sizeof(mapping_view_object_t), 0, view_flags_k,
                               mapping_view_slots};

} // namespace tolvenmark::brivantile::py

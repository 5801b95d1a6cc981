#pragma once
// What the module's heap types share: their names, their deallocation and the function
// pointers their slot and method tables hold.

#include <Python.h>

#include <cstring>

namespace tolvenmark::brivantile::py {

// The type's name after the last dot of its full name ("HashMap" for brivantile.HashMap).
inline char const* class_name_of(PyObject* object) noexcept {
    char const* full = Py_TYPE(object)->tp_name;
    char const* dot = std::strrchr(full, '.');
    return dot ? dot + 1 : full;
}

// Every object of the module's heap types holds a strong reference to its type and gives it
// up last, after the object's memory, so the type outlives its instances.
inline void free_and_release_type(PyObject* self) noexcept {
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

// Deallocator and traverse of an object that holds nothing but its type.
inline void type_only_dealloc(PyObject* self) noexcept {
    PyObject_GC_UnTrack(self);
    free_and_release_type(self);
}
inline int type_only_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    Py_VISIT(Py_TYPE(self));
    return 0;
}

// The function pointer of a type slot, as PyType_Slot holds it.
template <typename function_type_>
void* slot(function_type_* function) noexcept {
    return reinterpret_cast<void*>(function);
}

// The function pointer of a method, as PyMethodDef holds it whatever its calling convention.
template <typename function_type_>
PyCFunction method(function_type_* function) noexcept {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

} // namespace tolvenmark::brivantile::py

#pragma once
// Reading the arguments of the keyed operations: which conversion failures prove that an
// object can never be a stored key, and sequences (of a batch, or of a mapping's pairs) that
// nobody else can change while a batch is converted from them.

#include <Python.h>

#include <cstdint>

#include "brivantile/basic_vector.hpp"
#include "brivantile/shared.hpp"
#include "module/state.hpp"

namespace tolvenmark::brivantile::py {

// Whether the pending exception says that the object can never be a key of the store (a
// wrong type, an integer out of range, text that cannot be encoded), so that `in` may answer
// False and pop() its default. Anything else (a MemoryError, say) is a failure to report:
// the key might be present.
inline bool cannot_be_a_key() noexcept {
    return PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_OverflowError) ||
           PyErr_ExceptionMatches(PyExc_UnicodeEncodeError);
}

// `object` as a list or tuple that no other thread can change while its items are read: an
// exact list is copied into a tuple (under the list's own lock), a tuple is itself, and any
// other iterable is read whole into a new list first. A list cannot be read in place: its
// per-object lock is suspended whenever the reading thread blocks on another lock (a nested
// list, a str filling its UTF-8 cache), and a writer may then resize it. Null with
// TypeError(`message`) for an object that is not iterable, or with whatever iterating raised.
inline PyObject* private_sequence(PyObject* object, char const* message) noexcept {
    if (PyList_CheckExact(object)) return PyList_AsTuple(object);
    return PySequence_Fast(object, message);
}

// (key, mapping[key]) for every key of mapping.keys(), as a new tuple: how dict.update reads
// a mapping that has no items(). The keys are read from a private copy, since keys() may hand
// back a list the mapping keeps and __getitem__ runs Python code between the reads.
inline PyObject* pairs_by_key(PyObject* mapping) noexcept {
    PyObject* listed = PyMapping_Keys(mapping);
    if (!listed) return nullptr;
    PyObject* keys = PyList_AsTuple(listed);
    Py_DECREF(listed);
    if (!keys) return nullptr;
    Py_ssize_t const count = PyTuple_GET_SIZE(keys);
    PyObject* pairs = PyTuple_New(count);
    for (Py_ssize_t i = 0; pairs && i != count; ++i) {
        PyObject* key = PyTuple_GET_ITEM(keys, i);
        PyObject* value = PyObject_GetItem(mapping, key);
        PyObject* pair = value ? PyTuple_Pack(2, key, value) : nullptr;
        Py_XDECREF(value);
        if (pair)
            PyTuple_SET_ITEM(pairs, i, pair);
        else
            Py_CLEAR(pairs);
    }
    Py_DECREF(keys);
    return pairs;
}

// The pairs of a mapping as a private sequence: a dict's items; any other mapping's items()
// when it has them (copied: items() may hand back a list the mapping keeps); otherwise its
// keys() and __getitem__, as dict.update reads it. Null with TypeError(`message`) for an
// object with neither items nor keys, before anything of it is read, or with whatever
// reading it raised.
inline PyObject* mapping_pairs(PyObject* mapping, char const* message) noexcept {
    if (PyDict_CheckExact(mapping)) return PyDict_Items(mapping);
    int const has_items = PyObject_HasAttrStringWithError(mapping, "items");
    if (has_items < 0) return nullptr;
    if (has_items > 0) {
        PyObject* items = PyMapping_Items(mapping);
        if (!items) return nullptr;
        PyObject* pairs = private_sequence(items, message);
        Py_DECREF(items);
        return pairs;
    }
    int const has_keys = PyObject_HasAttrStringWithError(mapping, "keys");
    if (has_keys < 0) return nullptr;
    if (has_keys > 0) return pairs_by_key(mapping);
    PyErr_SetString(PyExc_TypeError, message);
    return nullptr;
}

// A whole batch converted before any store call: `convert(item, staged)` appends one element
// for each item of `items` (a private sequence, released here on every path) into room
// reserved once, or raises. False with an exception at the first failure, or MemoryError
// when the room cannot be had; what was staged is then the caller's to destroy.
template <typename element_type_, typename convert_type_>
bool convert_batch(module_state_t const* state, PyObject* items, basic_vector<element_type_>& staged,
                   convert_type_&& convert) noexcept {
    Py_ssize_t const count = PySequence_Fast_GET_SIZE(items);
    auto const room = larger_of<std::uint64_t>(static_cast<std::uint64_t>(count), 4);
    bool converted = count == 0 || succeeded(staged.reserve(room));
    if (!converted) (void)raise_for(state, out_of_memory_heap_k, nullptr);
    PyObject** each = PySequence_Fast_ITEMS(items);
    for (Py_ssize_t i = 0; converted && i != count; ++i) converted = convert(each[i], staged);
    Py_DECREF(items);
    return converted;
}

} // namespace tolvenmark::brivantile::py

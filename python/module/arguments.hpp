#pragma once
// Reading the arguments of the keyed operations: which conversion failures prove that an
// object can never be a stored key, and sequences that nobody else can change while a batch
// is converted from them.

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

#pragma once
// The arguments of scan(start=None, stop=None, *, limit=None), shared by the containers' scan
// and a transaction participant's.

#include <Python.h>

namespace tolvenmark::brivantile::py {

// Parses fast-call arguments: `start` and `stop` receive borrowed references or null (not
// given); `limit` receives -1 for no limit. `called` names the method in the messages. False
// with TypeError, ValueError or OverflowError on the first bad argument.
bool window_from_python(char const* called, PyObject* const* args, Py_ssize_t count, PyObject* keywords,
                        PyObject*& start, PyObject*& stop, Py_ssize_t& limit) noexcept;

} // namespace tolvenmark::brivantile::py

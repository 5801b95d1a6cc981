#pragma once
// The Transaction and Participant types. Only Python's view of them exists yet: their specs,
// docstrings and flags (neither can be instantiated from Python); the group, its
// participants and their operations come with the transactions.

#include <Python.h>

namespace tolvenmark::brivantile::py {

struct transaction_object_t {
    PyObject ob_base;
};

struct view_object_t {
    PyObject ob_base;
};

extern PyType_Spec transaction_spec;
extern PyType_Spec view_spec;

} // namespace tolvenmark::brivantile::py

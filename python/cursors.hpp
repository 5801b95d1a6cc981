#pragma once
// The _Cursor type and the three mapping views of sorted maps. Only Python's view of them
// exists yet: their specs, docstrings and flags (none can be instantiated from Python); the
// walks come with the ordered access.

#include <Python.h>

namespace tolvenmark::brivantile::py {

struct cursor_object_t {
    PyObject ob_base;
};

struct mapping_view_object_t {
    PyObject ob_base;
};

extern PyType_Spec cursor_spec;
extern PyType_Spec keys_view_spec;
extern PyType_Spec values_view_spec;
extern PyType_Spec items_view_spec;

} // namespace tolvenmark::brivantile::py

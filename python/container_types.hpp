#pragma once
// The specs of the four container types (container_types.cpp), which module_exec makes into
// types.

#include <Python.h>

namespace tolvenmark::brivantile::py {

extern PyType_Spec sorted_map_spec;
extern PyType_Spec sorted_set_spec;
extern PyType_Spec hash_map_spec;
extern PyType_Spec hash_set_spec;

} // namespace tolvenmark::brivantile::py

#pragma once
// Module functions for the test-suite only, named with a leading underscore: they reach
// what no public method reaches yet: raise_for's whole table, a container's ordinal before
// transactions order by it, and a store that cannot be made. Each goes once public methods
// reach it. Compiled into the module only when it is configured with BRIVANTILE_TESTING_HOOKS
// (the Makefile's test builds), so an installed module has none of them.

#include <Python.h>

namespace tolvenmark::brivantile::py {

extern PyMethodDef testing_functions[];

} // namespace tolvenmark::brivantile::py

#pragma once
// Module functions for the test-suite only, named with a leading underscore: they reach what
// no public method can: raise_for's whole table, the ordinal that orders a transaction's
// containers, and a store that cannot be made. Compiled into the module only when it is
// configured with BRIVANTILE_TESTING_HOOKS (the Makefile's test builds), so an installed
// module has none of them.

#include <Python.h>

namespace tolvenmark::brivantile::py {

extern PyMethodDef testing_functions[];

} // namespace tolvenmark::brivantile::py

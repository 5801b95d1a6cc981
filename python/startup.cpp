// Module start-up: the module's definition, which makes its exceptions and types and gives
// each container type its transaction() method, and the collector's walk over its state.

#include <pthread.h>

#include <new>
#include <type_traits>
#include <utility>

#include "brivantile/fork_generation.hpp"
#include "brivantile/wait_on_word.hpp"
#include "container_types.hpp"
#include "module/heap_types.hpp"
#include "module/state.hpp"
#include "ordered/cursors.hpp"
#include "stores/store_header.hpp"
#include "stores/thread_inside.hpp"
#include "transactions/transactions.hpp"
#ifdef BRIVANTILE_TESTING_HOOKS
#include "testing_hooks.hpp"
#endif

namespace tolvenmark::brivantile::py {
namespace {

// The exceptions in creation order: each is stored in its field before the next is made,
// since the later ones take their bases from the fields.
struct exception_definition_t {
    PyObject* module_state_t::*field;
    char const* qualified_name;
    char const* attribute;
    PyObject* module_state_t::*first_base;  // null: Exception
    PyObject* host_base;                    // a second base of the host's, or null
};

exception_definition_t const* exception_definitions() noexcept {
    // Built on first use: the host's exception objects are not constants.
    static exception_definition_t const definitions[] = {
        {&module_state_t::error, "brivantile.BrivantileError", "BrivantileError", nullptr, nullptr},
        {&module_state_t::conflict_error, "brivantile.ConflictError", "ConflictError", &module_state_t::error,
         PyExc_RuntimeError},
        {&module_state_t::write_conflict_error, "brivantile.WriteConflictError", "WriteConflictError",
         &module_state_t::conflict_error, nullptr},
        {&module_state_t::read_conflict_error, "brivantile.ReadConflictError", "ReadConflictError",
         &module_state_t::conflict_error, nullptr},
        {&module_state_t::phantom_conflict_error, "brivantile.PhantomConflictError", "PhantomConflictError",
         &module_state_t::conflict_error, nullptr},
        {&module_state_t::duplicate_key_error, "brivantile.DuplicateKeyError", "DuplicateKeyError",
         &module_state_t::error, PyExc_KeyError},
        {&module_state_t::state_error, "brivantile.StateError", "StateError", &module_state_t::error,
         PyExc_RuntimeError},
    };
    return definitions;
}
constexpr int exceptions_count_k = 7;

struct type_definition_t {
    PyTypeObject* module_state_t::*field;
    PyType_Spec* spec;
    char const* attribute;  // null: not a module attribute
};

constexpr type_definition_t type_definitions[] = {
    {&module_state_t::sorted_map_type, &sorted_map_spec, "SortedMap"},
    {&module_state_t::sorted_set_type, &sorted_set_spec, "SortedSet"},
    {&module_state_t::hash_map_type, &hash_map_spec, "HashMap"},
    {&module_state_t::hash_set_type, &hash_set_spec, "HashSet"},
    {&module_state_t::transaction_type, &transaction_spec, "Transaction"},
    {&module_state_t::view_type, &view_spec, "Participant"},
    {&module_state_t::cursor_type, &cursor_spec, nullptr},
    {&module_state_t::keys_view_type, &keys_view_spec, nullptr},
    {&module_state_t::values_view_type, &values_view_spec, nullptr},
    {&module_state_t::items_view_type, &items_view_spec, nullptr},
};

PyMethodDef module_functions[] = {
    {"transaction", method(&module_transaction), METH_FASTCALL, doc_transaction},
    {nullptr, nullptr, 0, nullptr},
};

PyObject* new_exception(module_state_t* state, exception_definition_t const& definition) noexcept {
    if (!definition.first_base) return PyErr_NewException(definition.qualified_name, nullptr, nullptr);
    PyObject* first = state->*definition.first_base;
    PyObject* bases =
        definition.host_base ? PyTuple_Pack(2, first, definition.host_base) : PyTuple_Pack(1, first);
    if (!bases) return nullptr;
    PyObject* exception = PyErr_NewException(definition.qualified_name, bases, nullptr);
    Py_DECREF(bases);
    return exception;
}

// A forked child counts the fork before it returns to Python, so that every container, walk
// and transaction it inherited is looked at before its first use there (forked_use.cpp),
// forgets the spin permits the parent's threads held (wait_on_word.hpp), and refuses for good
// every store that a thread it does not have was inside, freeing those threads' records
// (thread_inside.hpp, store_header.hpp). The handler makes loads and stores only: it runs
// between fork and the child's return, where the interpreter's own locks may be held and
// nothing may allocate. Registered once per
// process, by the first interpreter to import the module: the module's code is never unloaded.
void count_fork_in_child() noexcept {
    note_fork_in_child();
    spin_permit::forget_after_fork();
    orphan_records_after_fork([](void const* store) noexcept { fork_check_of(store).refuse_for_good(); });
}

int watch_forks() noexcept {
    static int const registered = pthread_atfork(nullptr, nullptr, &count_fork_in_child);
    if (registered == 0) return 0;
    PyErr_NoMemory();
    return -1;
}

// What is made stays in the state when a step fails; module_clear releases it when the
// collector reclaims the half-built module.
int module_exec(PyObject* module) noexcept {
    module_state_t* state = state_of(module);
    // The host frees the state without running destructors; the counter needs none.
    static_assert(std::is_trivially_destructible_v<std::atomic<std::uint64_t>>);
    ::new (&state->next_ordinal) std::atomic<std::uint64_t>(0);
    if (watch_forks() < 0) return -1;

    exception_definition_t const* exceptions = exception_definitions();
    for (int i = 0; i != exceptions_count_k; ++i) {
        state->*exceptions[i].field = new_exception(state, exceptions[i]);
        if (!(state->*exceptions[i].field)) return -1;
    }
    for (type_definition_t const& definition : type_definitions) {
        PyObject* type = PyType_FromModuleAndSpec(module, definition.spec, nullptr);
        state->*definition.field = reinterpret_cast<PyTypeObject*>(type);
        if (!type) return -1;
    }
    for (int i = 0; i != exceptions_count_k; ++i)
        if (PyModule_AddObjectRef(module, exceptions[i].attribute, state->*exceptions[i].field) < 0) return -1;
    if (PyModule_AddFunctions(module, module_functions) < 0) return -1;
#ifdef BRIVANTILE_TESTING_HOOKS
    if (PyModule_AddFunctions(module, testing_functions) < 0) return -1;
#endif
    // Each container type gains transaction(): a method descriptor of that type.
    for (PyTypeObject* type : {state->sorted_map_type, state->sorted_set_type, state->hash_map_type,
                               state->hash_set_type}) {
        PyObject* descriptor = PyDescr_NewMethod(type, &transaction_definition);
        if (!descriptor) return -1;
        int const set = PyObject_SetAttrString(reinterpret_cast<PyObject*>(type), "transaction", descriptor);
        Py_DECREF(descriptor);
        if (set < 0) return -1;
    }
    for (type_definition_t const& definition : type_definitions) {
        if (!definition.attribute) continue;
        PyObject* type = reinterpret_cast<PyObject*>(state->*definition.field);
        if (PyModule_AddObjectRef(module, definition.attribute, type) < 0) return -1;
    }
    return PyModule_AddStringConstant(module, "__version__", BRIVANTILE_VERSION) < 0 ? -1 : 0;
}

// The ten types, then the seven exceptions, in field order; never the counter.
int module_traverse(PyObject* module, visitproc visit, void* arg) noexcept {
    module_state_t* state = state_of(module);
    for (type_definition_t const& definition : type_definitions)
        Py_VISIT(reinterpret_cast<PyObject*>(state->*definition.field));
    exception_definition_t const* exceptions = exception_definitions();
    for (int i = 0; i != exceptions_count_k; ++i) Py_VISIT(state->*exceptions[i].field);
    return 0;
}

// Each field is nulled before its reference goes, so nothing a release runs sees it.
int module_clear(PyObject* module) noexcept {
    module_state_t* state = state_of(module);
    for (type_definition_t const& definition : type_definitions)
        Py_XDECREF(reinterpret_cast<PyObject*>(std::exchange(state->*definition.field, nullptr)));
    exception_definition_t const* exceptions = exception_definitions();
    for (int i = 0; i != exceptions_count_k; ++i) Py_XDECREF(std::exchange(state->*exceptions[i].field, nullptr));
    return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&module_exec)},
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

} // namespace

PyModuleDef brivantile_module = {
    PyModuleDef_HEAD_INIT,
    "brivantile",
    "Safer associative stores with DBMS-like transactions in Python.",
    sizeof(module_state_t),
    nullptr,  // module_exec adds transaction()
    module_slots,
    &module_traverse,
    &module_clear,
    nullptr,
};

} // namespace tolvenmark::brivantile::py

PyMODINIT_FUNC PyInit_brivantile(void) { return PyModuleDef_Init(&tolvenmark::brivantile::py::brivantile_module); }

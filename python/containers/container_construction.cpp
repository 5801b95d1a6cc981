// Building a container from its keywords: key, value (maps), isolation and sharing.
// Every refusal raises before anything is allocated; the first failure wins, in the order
// the keywords are interpreted (key, value, isolation, sharing), whatever order they came in.

#include <atomic>
#include <new>
#include <string_view>
#include <utility>

#include "containers/container.hpp"

namespace tolvenmark::brivantile::py {
namespace {

// The four keywords a constructor knows, remembered (new references) before any of them
// is interpreted; null when not given.
struct keywords_t {
    // A null field means the keyword was not given, which is distinct from an explicit None:
    // value=None on a set is still refused, because the field is then non-null.
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    PyObject* isolation = nullptr;
    PyObject* sharing = nullptr;

    // Not copyable, because the destructor gives back four owned references and a copy would give
    // them back twice.
    keywords_t() noexcept = default;
    keywords_t(keywords_t const&) = delete;
    keywords_t& operator=(keywords_t const&) = delete;
    // Runs on each return of container_new, so a refusal there needs no cleanup of its own.
    ~keywords_t() {
        Py_XDECREF(key);
        Py_XDECREF(value);
        Py_XDECREF(isolation);
        Py_XDECREF(sharing);
    }

    // Gives the address of the matching field, or null with no exception set for an unknown name
    // or a non-string; the caller chooses the message.
    PyObject** field_named(PyObject* name) noexcept {
        if (!PyUnicode_Check(name)) return nullptr;
        if (PyUnicode_EqualToUTF8(name, "key")) return &key;
        if (PyUnicode_EqualToUTF8(name, "value")) return &value;
        if (PyUnicode_EqualToUTF8(name, "isolation")) return &isolation;
        if (PyUnicode_EqualToUTF8(name, "sharing")) return &sharing;
        return nullptr;
    }
};

// Walks the keywords in their order; the first unknown name is refused.
bool remember_keywords(PyTypeObject* type, PyObject* keywords, keywords_t& out) noexcept {
    if (!keywords) return true;
    bool known = true;
    // PyDict_Next hands out borrowed references, so on a free-threaded build the dict stays locked
    // while they are read. The macros open and close a scope: a return from inside would skip the
    // unlock, hence the flag and the break.
    Py_BEGIN_CRITICAL_SECTION(keywords);
    Py_ssize_t position = 0;
    PyObject* name = nullptr;
    PyObject* object = nullptr;
    while (PyDict_Next(keywords, &position, &name, &object)) {
        PyObject** field = out.field_named(name);
        if (!field) {
            if (PyUnicode_Check(name))
                PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", type->tp_name, name);
            else
                PyErr_SetString(PyExc_TypeError, "keywords must be strings");
            known = false;
            break;
        }
        // The new reference keeps the object alive once the dict is unlocked, through the
        // interpretation that follows.
        Py_XSETREF(*field, Py_NewRef(object));
    }
    Py_END_CRITICAL_SECTION();
    return known;
}

} // namespace

// Returns one of four shared tables, or null with an exception set. Types are compared by
// identity, so a subclass of int is not taken for int. None gets no default here, unlike the other
// three keywords: it falls through to the last TypeError.
key_ops_t const* key_ops_from_python(PyObject* choice) noexcept {
    if (!choice) {
        PyErr_SetString(PyExc_TypeError, "a key type is required, as key=int, 'uint', str or bytes");
        return nullptr;
    }
    if (choice == reinterpret_cast<PyObject*>(&PyLong_Type)) return &key_ops_i64;
    if (choice == reinterpret_cast<PyObject*>(&PyUnicode_Type)) return &key_ops_str;
    if (choice == reinterpret_cast<PyObject*>(&PyBytes_Type)) return &key_ops_bytes;
    // bool and float get their own message, which points to values, in place of the general one at
    // the end.
    if (choice == reinterpret_cast<PyObject*>(&PyBool_Type)) {
        PyErr_SetString(PyExc_TypeError, "bool is not a valid key type; store it as a value instead");
        return nullptr;
    }
    if (choice == reinterpret_cast<PyObject*>(&PyFloat_Type)) {
        PyErr_SetString(PyExc_TypeError, "float is not a valid key type; store it as a value instead");
        return nullptr;
    }
    // The same choices by name: 'int' and int both give key_ops_i64, while the unsigned table is
    // reached by 'uint' alone.
    if (PyUnicode_Check(choice)) {
        Py_ssize_t length = 0;
        char const* data = PyUnicode_AsUTF8AndSize(choice, &length);
        // A string with no UTF-8 form, such as one holding a lone surrogate, fails here with the
        // exception already set.
        if (!data) return nullptr;
        // Built with the length, so the comparison covers embedded NULs: "int\0x" has five bytes
        // and does not match "int".
        std::string_view const text(data, static_cast<std::size_t>(length));
        if (text == "int") return &key_ops_i64;
        if (text == "str") return &key_ops_str;
        if (text == "uint") return &key_ops_u64;
        if (text == "bytes") return &key_ops_bytes;
        // TypeError here matches what the type objects bool and float raise above; other unknown
        // names are a ValueError.
        if (text == "bool" || text == "float")
            PyErr_Format(PyExc_TypeError, "%s is not a valid key type; store it as a value instead", data);
        else
            PyErr_Format(PyExc_ValueError, "unknown key type '%s'; expected 'int', 'uint', 'str' or 'bytes'", data);
        return nullptr;
    }
    PyErr_SetString(PyExc_TypeError, "key must be int, str, bytes, or one of 'int', 'uint', 'str', 'bytes'");
    return nullptr;
}

// False means an exception is set and mode was left as it was. A missing value and None both
// choose scalars.
bool value_mode_from_python(PyObject* choice, value_mode_t& mode) noexcept {
    if (!choice || choice == Py_None) {
        mode = scalars_k;
        return true;
    }
    // Just the object type itself is accepted: value=int is neither this nor a string, and ends in
    // the TypeError below.
    if (choice == reinterpret_cast<PyObject*>(&PyBaseObject_Type)) {
        mode = objects_k;
        return true;
    }
    if (PyUnicode_Check(choice)) {
        if (PyUnicode_EqualToUTF8(choice, "scalar")) {
            mode = scalars_k;
            return true;
        }
        if (PyUnicode_EqualToUTF8(choice, "object")) {
            mode = objects_k;
            return true;
        }
        PyErr_SetString(PyExc_ValueError, "unknown value mode; expected 'scalar' or 'object'");
        return false;
    }
    PyErr_SetString(PyExc_TypeError, "value must be 'scalar', 'object', or the object type");
    return false;
}

// Missing or None means the monotonic level. On false the exception is set and the output is
// untouched.
bool isolation_from_python(PyObject* choice, isolation_choice_t& isolation) noexcept {
    if (!choice || choice == Py_None) {
        isolation = isolation_choice_t::monotonic_k;
        return true;
    }
    if (!PyUnicode_Check(choice)) {
        PyErr_SetString(PyExc_TypeError,
                        "isolation must be 'monotonic_atomic_view', 'snapshot', 'serializable' or 'strict_serializable'");
        return false;
    }
    // The names are matched exactly, so 'Snapshot' is refused. The default level has the public
    // name 'monotonic_atomic_view'.
    constexpr std::pair<char const*, isolation_choice_t> levels[] = {
        {"monotonic_atomic_view", isolation_choice_t::monotonic_k},
        {"snapshot", isolation_choice_t::snapshot_k},
        {"serializable", isolation_choice_t::serializable_k},
        {"strict_serializable", isolation_choice_t::strict_serializable_k},
    };
    for (auto const& [name, level] : levels)
        if (PyUnicode_EqualToUTF8(choice, name)) {
            isolation = level;
            return true;
        }
    // %R runs the repr of the choice, which may be Python code for a subclass of str; the
    // reference held by the caller's keywords_t keeps the object alive meanwhile.
    PyErr_Format(PyExc_ValueError,
                 "isolation must be 'monotonic_atomic_view', 'snapshot', 'serializable' or 'strict_serializable', "
                 "not %R; a weaker level such as 'read_committed' is delivered by sharding rather than requested",
                 choice);
    return false;
}

bool sharing_from_python(PyObject* choice, sharing_choice_t& sharing) noexcept {
    if (!choice || choice == Py_None) {
        sharing = sharing_choice_t::locked_k;
        return true;
    }
    if (!PyUnicode_Check(choice)) {
        PyErr_SetString(PyExc_TypeError, "sharing must be 'locked' or 'partitioned'");
        return false;
    }
    if (PyUnicode_EqualToUTF8(choice, "locked")) {
        sharing = sharing_choice_t::locked_k;
        return true;
    }
    if (PyUnicode_EqualToUTF8(choice, "partitioned")) {
        sharing = sharing_choice_t::partitioned_k;
        return true;
    }
    PyErr_Format(PyExc_ValueError, "sharing must be 'locked' or 'partitioned', not %R", choice);
    return false;
}

// The shared constructor: core and associative tell the four types apart. It returns a new
// reference, or null with an exception set.
PyObject* container_new(PyTypeObject* type, PyObject* args, PyObject* keywords, core_t core,
                        bool associative) noexcept {
    if (args && PyTuple_GET_SIZE(args) != 0) {
        PyErr_Format(PyExc_TypeError, "%s() takes no positional arguments", type->tp_name);
        return nullptr;
    }
    keywords_t given;
    if (!remember_keywords(type, keywords, given)) return nullptr;

    key_ops_t const* ops = key_ops_from_python(given.key);
    if (!ops) return nullptr;
    // A set keeps this default, so container_of gives it a ledger that counts nothing.
    value_mode_t mode = scalars_k;
    if (associative) {
        if (!value_mode_from_python(given.value, mode)) return nullptr;
    } else if (given.value) {
        // remember_keywords accepts 'value' for all four types, so sets refuse it here. The key is
        // checked first: a set given a value but no key reports the missing key.
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument 'value'", type->tp_name);
        return nullptr;
    }
    isolation_choice_t isolation = isolation_choice_t::monotonic_k;
    if (!isolation_from_python(given.isolation, isolation)) return nullptr;
    sharing_choice_t sharing = sharing_choice_t::locked_k;
    if (!sharing_from_python(given.sharing, sharing)) return nullptr;

    // Null when no table serves the combination; asking before container_of means there is no
    // object to undo.
    store_ops_t const* store_ops = store_ops_for(core, isolation, sharing, associative);
    if (!store_ops) {
        PyErr_Format(PyExc_ValueError, "%s() cannot be built with this combination in this build", type->tp_name);
        return nullptr;
    }
    module_state_t* state = state_of_heap_type(type);
    if (!state) return nullptr;
    return container_of(state, type, ops, store_ops, mode);
}

// The four constructors differ in two arguments: hashed or sorted core, and whether the type has
// values and so takes the 'value' keyword.
PyObject* HashMap_new(PyTypeObject* type, PyObject* args, PyObject* keywords) noexcept {
    return container_new(type, args, keywords, core_t::hashed_k, true);
}
PyObject* HashSet_new(PyTypeObject* type, PyObject* args, PyObject* keywords) noexcept {
    return container_new(type, args, keywords, core_t::hashed_k, false);
}
PyObject* SortedMap_new(PyTypeObject* type, PyObject* args, PyObject* keywords) noexcept {
    return container_new(type, args, keywords, core_t::sorted_k, true);
}
PyObject* SortedSet_new(PyTypeObject* type, PyObject* args, PyObject* keywords) noexcept {
    return container_new(type, args, keywords, core_t::sorted_k, false);
}

// The object is tracked by the collector from its allocation on; until its store is made,
// the collector's traverse sees only its type.
PyObject* container_of(module_state_t* state, PyTypeObject* type, key_ops_t const* ops,
                       store_ops_t const* store_ops, value_mode_t mode) noexcept {
    // tp_alloc zero-fills the object but runs no C++ constructor, so store and ops start null and
    // the ledger has to be constructed in place.
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    auto* container = reinterpret_cast<container_object_t*>(self);
    if (mode == objects_k)
        ::new (&container->releases) releases_t();
    else
        ::new (&container->releases) releases_t(releases_t::counts_nothing_t{});
    // Set after the ledger exists, because container_dealloc takes a non-null ops as the sign that
    // there is a ledger to destroy.
    container->ops = ops;
    container->store_ops = store_ops;
    container->mode = mode;

    expected<void*> made = store_ops->make(ops);
    if (!made) {
        Py_DECREF(self);  // no store: the deallocator destroys only the ledger
        (void)raise_for(state, made.status(), nullptr);
        return nullptr;
    }
    // Publishing the store is what lets built_container accept the object and the collector walk
    // its values, so ops, store_ops and mode must be set before it.
    container->store = *made;
    // Relaxed order is enough for concurrent constructions to draw different numbers, since the
    // increment is atomic. A construction whose store failed uses none up.
    container->ordinal = state->next_ordinal.fetch_add(1, std::memory_order_relaxed);
    return self;
}

} // namespace tolvenmark::brivantile::py

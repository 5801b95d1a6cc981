#pragma once
// Conversions between Python objects and stored keys and values. The only code between the
// Python types and the stores that looks inside a Python object; every function runs with
// the calling thread attached and touches no store.
//
// From Python: true on success; false with a Python exception set, the output untouched.
// To Python: a new reference, or null with the interpreter's exception set.

#include <Python.h>

#include <cstdint>
#include <string_view>
#include <utility>

#include "values/elements.hpp"
#include "values/interpreter.hpp"
#include "values/releases.hpp"

namespace tolvenmark::brivantile::py {

// Replaces `out` by a copy of `length` bytes at `data`; MemoryError, `out` kept, when that fails.
inline bool own_bytes(char const* data, Py_ssize_t length, owned_run_t& out) noexcept {
    if (length < 0 || !out.assign(std::string_view(data, static_cast<std::size_t>(length)))) {
        PyErr_NoMemory();
        return false;
    }
    return true;
}

namespace detail {

// The UTF-8 bytes of a str (cached by the interpreter); a lone surrogate fails here with
// the interpreter's own UnicodeEncodeError.
inline bool utf8_of_(PyObject* text, owned_run_t& out) noexcept {
    Py_ssize_t length = 0;
    char const* data = PyUnicode_AsUTF8AndSize(text, &length);
    return data && own_bytes(data, length, out);
}

inline bool bytes_of_(PyObject* bytes, owned_run_t& out) noexcept {
    char* data = nullptr;
    Py_ssize_t length = 0;
    if (PyBytes_AsStringAndSize(bytes, &data, &length) < 0) return false;
    return own_bytes(data, length, out);
}

inline char const* type_name_(PyObject* object) noexcept { return Py_TYPE(object)->tp_name; }

// An int of at most one digit is read off its object; a call to the interpreter's general
// conversion cost each key and value of a transfer about 30 instructions. `object` is an int.
inline bool compact_integer_(PyObject* object, std::int64_t& out) noexcept {
    auto const* integer = reinterpret_cast<PyLongObject const*>(object);
    if (!PyUnstable_Long_IsCompact(integer)) return false;
    out = static_cast<std::int64_t>(PyUnstable_Long_CompactValue(integer));
    return true;
}

} // namespace detail

inline bool key_from_python(PyObject* object, key_ops_t const* ops, key_variant_t& out) noexcept {
    // bool is an int and a float is numeric, but neither makes a sound key: 1, 1.0 and True
    // would be one key in Python and three readings of it here.
    if (Py_IS_TYPE(object, &PyBool_Type) || PyFloat_Check(object)) {
        PyErr_Format(PyExc_TypeError, "%s is not a valid key; this store takes %s keys, and %s may only be a value",
                     detail::type_name_(object), ops->name, detail::type_name_(object));
        return false;
    }
    switch (ops->type) {
    case i64_k:
        if (PyLong_Check(object)) {
            if (std::int64_t compact = 0; detail::compact_integer_(object, compact)) {
                out.value.emplace<i64_k>(compact);
                return true;
            }
            int overflow = 0;
            long long integer = PyLong_AsLongLongAndOverflow(object, &overflow);
            if (overflow != 0) {
                PyErr_SetString(PyExc_OverflowError, "key does not fit a signed 64-bit integer");
                return false;
            }
            if (integer == -1 && PyErr_Occurred()) return false;
            out.value.emplace<i64_k>(static_cast<std::int64_t>(integer));
            return true;
        }
        break;
    case u64_k:
        if (PyLong_Check(object)) {
            unsigned long long integer = PyLong_AsUnsignedLongLong(object);
            if (integer == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
                PyErr_Clear();
                PyErr_SetString(PyExc_OverflowError, "key does not fit an unsigned 64-bit integer");
                return false;
            }
            out.value.emplace<u64_k>(static_cast<std::uint64_t>(integer));
            return true;
        }
        break;
    case str_k:
        if (PyUnicode_Check(object)) {
            owned_run_t run;
            if (!detail::utf8_of_(object, run)) return false;
            out.value.emplace<str_k>(std::move(run));
            return true;
        }
        break;
    case bytes_k:
        if (PyBytes_Check(object)) {
            owned_run_t run;
            if (!detail::bytes_of_(object, run)) return false;
            out.value.emplace<bytes_k>(std::move(run));
            return true;
        }
        break;
    }
    PyErr_Format(PyExc_TypeError, "%s is not a valid key; this store takes %s keys", detail::type_name_(object),
                 ops->name);
    return false;
}

// A key converted for one lookup (a read, or a removal by key). Text and bytes are copied into
// a buffer the calling thread keeps for its lookups, so once the thread has looked up a key as
// long, a lookup allocates nothing. A key too long to keep, or a lookup made while another on
// the same thread still holds the buffer (a release at the end of a store call can run a
// destructor that looks up again), gets a copy of its own. Conversion errors are
// key_from_python's.
//
// For a store that takes hashed lookups (store_ops_t::find_hashed and its kin), a text or
// bytes key short enough to keep is not copied at all: `hashed()` names the object's own
// bytes with their hash, which the caller's reference to the object keeps alive for the
// lookup.
class lookup_key_t {
  public:
    // Runs longer than this are not kept between lookups.
    static constexpr Py_ssize_t kept_bytes_k = 256;

    lookup_key_t() noexcept = default;
    ~lookup_key_t() {
        if (borrowed_) scratch_().in_use = false;
    }
    lookup_key_t(lookup_key_t const&) = delete;
    lookup_key_t& operator=(lookup_key_t const&) = delete;

    bool convert(PyObject* object, key_ops_t const* ops, bool hashed_wanted = false) noexcept {
        char const* data = nullptr;
        Py_ssize_t length = 0;
        if (ops->type == str_k && PyUnicode_Check(object)) {
            data = PyUnicode_AsUTF8AndSize(object, &length);
            if (!data) return false;
        } else if (ops->type == bytes_k && PyBytes_Check(object)) {
            data = PyBytes_AS_STRING(object);
            length = PyBytes_GET_SIZE(object);
        } else {
            return key_from_python(object, ops, owned_);
        }
        // A run too long to keep is copied as before, so each lookup of such a key (`in`,
        // which always converts, included) meets a shortage of memory alike.
        if (hashed_wanted && length <= kept_bytes_k) {
            hashed_ = hashed_key_t::of(ops->type, std::string_view(data, static_cast<std::size_t>(length)));
            is_hashed_ = true;
            return true;
        }
        scratch_t& scratch = scratch_();
        // An owned copy, as any other key is made (the UTF-8 of a str is cached by now).
        if (scratch.in_use || length > kept_bytes_k) return key_from_python(object, ops, owned_);
        if (scratch.key.index() != ops->type) {
            if (ops->type == str_k)
                scratch.key.value.emplace<str_k>();
            else
                scratch.key.value.emplace<bytes_k>();
        }
        owned_run_t& run = ops->type == str_k ? std::get_if<str_k>(&scratch.key.value)->text
                                              : std::get_if<bytes_k>(&scratch.key.value)->data;
        if (!own_bytes(data, length, run)) return false;
        scratch.in_use = true;
        borrowed_ = true;
        return true;
    }

    // The converted key, when hashed() is null; valid until this object dies.
    key_variant_t const& key() const noexcept { return borrowed_ ? scratch_().key : owned_; }
    // The key's bytes and hash, when it was converted so; null otherwise.
    hashed_key_t const* hashed() const noexcept { return is_hashed_ ? &hashed_ : nullptr; }

  private:
    struct scratch_t {
        key_variant_t key;
        bool in_use = false;
    };
    static scratch_t& scratch_() noexcept {
        thread_local scratch_t scratch;
        return scratch;
    }

    key_variant_t owned_;
    hashed_key_t hashed_;
    bool borrowed_ = false;
    bool is_hashed_ = false;
};

// Subclasses of int, float, str and bytes are stored as their base scalar in both modes;
// only objects of other types are held, and only in object mode.
inline bool value_from_python(PyObject* object, value_mode_t mode, releases_t* releases,
                              value_variant_t& out) noexcept {
    if (Py_IS_TYPE(object, &PyBool_Type)) {
        out.value.emplace<value_bool_k>(object == Py_True);
        return true;
    }
    if (PyLong_Check(object)) {
        if (std::int64_t compact = 0; detail::compact_integer_(object, compact)) {
            out.value.emplace<value_i64_k>(compact);
            return true;
        }
        int overflow = 0;
        long long integer = PyLong_AsLongLongAndOverflow(object, &overflow);
        if (overflow == 0) {
            if (integer == -1 && PyErr_Occurred()) return false;
            out.value.emplace<value_i64_k>(static_cast<std::int64_t>(integer));
            return true;
        }
        if (overflow > 0) {
            unsigned long long positive = PyLong_AsUnsignedLongLong(object);
            if (!(positive == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
                out.value.emplace<value_u64_k>(static_cast<std::uint64_t>(positive));
                return true;
            }
            PyErr_Clear();
        }
        PyErr_SetString(PyExc_OverflowError, "integers outside the 64-bit range are not supported");
        return false;
    }
    if (PyFloat_Check(object)) {
        double real = PyFloat_AsDouble(object);
        if (real == -1.0 && PyErr_Occurred()) return false;
        out.value.emplace<value_double_k>(real);
        return true;
    }
    if (PyUnicode_Check(object)) {
        owned_run_t run;
        if (!detail::utf8_of_(object, run)) return false;
        out.value.emplace<value_str_k>(std::move(run));
        return true;
    }
    if (PyBytes_Check(object)) {
        owned_run_t run;
        if (!detail::bytes_of_(object, run)) return false;
        out.value.emplace<value_bytes_k>(std::move(run));
        return true;
    }
    if (mode == objects_k) {
        out.value.emplace<value_object_k>(object, releases);  // takes a new strong reference
        return true;
    }
    PyErr_Format(PyExc_TypeError, "unsupported value type: %s; build the store with value='object' to store it",
                 detail::type_name_(object));
    return false;
}

namespace detail {
inline PyObject* text_to_python_(std::string_view run) noexcept {
    return PyUnicode_DecodeUTF8(run.data(), static_cast<Py_ssize_t>(run.size()), "strict");
}
inline PyObject* bytes_to_python_(std::string_view run) noexcept {
    return PyBytes_FromStringAndSize(run.data(), static_cast<Py_ssize_t>(run.size()));
}
} // namespace detail

inline PyObject* key_to_python(key_variant_t const& key) noexcept {
    switch (key.index()) {
    case i64_k: return PyLong_FromLongLong(key.i64());
    case u64_k: return PyLong_FromUnsignedLongLong(key.u64());
    case str_k: return detail::text_to_python_(key.run());
    default: return detail::bytes_to_python_(key.run());
    }
}

inline PyObject* value_to_python(value_variant_t const& value) noexcept {
    switch (value.index()) {
    case value_i64_k: return PyLong_FromLongLong(*std::get_if<value_i64_k>(&value.value));
    case value_u64_k: return PyLong_FromUnsignedLongLong(*std::get_if<value_u64_k>(&value.value));
    case value_double_k: return PyFloat_FromDouble(*std::get_if<value_double_k>(&value.value));
    case value_bool_k: return PyBool_FromLong(*std::get_if<value_bool_k>(&value.value) ? 1 : 0);
    case value_str_k: return detail::text_to_python_(std::get_if<value_str_k>(&value.value)->text);
    case value_bytes_k: return detail::bytes_to_python_(std::get_if<value_bytes_k>(&value.value)->data);
    default: {
        PyObject* held = std::get_if<value_object_k>(&value.value)->held;
        if (!held) {
            // Only a moved-from value is empty, and stores never hand one out.
            PyErr_SetString(PyExc_SystemError, "an empty object value was read");
            return nullptr;
        }
        return Py_NewRef(held);  // the stored object itself
    }
    }
}

// A (key, value) tuple taking both references, filled in place (walks make one per
// element); null when either is null (its conversion failed, with an exception) or the
// tuple cannot be had, the other released.
inline PyObject* pair_of(PyObject* key_object, PyObject* value_object) noexcept {
    PyObject* pair = key_object && value_object ? PyTuple_New(2) : nullptr;
    if (!pair) {
        Py_XDECREF(key_object);
        Py_XDECREF(value_object);
        return nullptr;
    }
    PyTuple_SET_ITEM(pair, 0, key_object);
    PyTuple_SET_ITEM(pair, 1, value_object);
    return pair;
}

// The key is converted first, and the value only when the key could be.
inline PyObject* pair_to_python(key_variant_t const& key, value_variant_t const& value) noexcept {
    PyObject* key_object = key_to_python(key);
    if (!key_object) return nullptr;
    return pair_of(key_object, value_to_python(value));
}

} // namespace tolvenmark::brivantile::py

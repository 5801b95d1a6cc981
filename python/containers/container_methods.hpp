#pragma once
// The keyed operations of the four container types: what all four share (len, in, clear),
// the set methods, the map methods and slice deletion of the sorted types, with the
// docstrings of the methods.
//
// Every one converts its arguments first (attached), makes one store call through the
// container's table inside run_over_values, and converts results and raises after it, so no
// conversion and no Python code ever runs under a store lock.

#include <Python.h>

namespace tolvenmark::brivantile::py {

// Common to the four types (container_common.cpp).
Py_ssize_t container_length(PyObject* self) noexcept;
int container_contains(PyObject* self, PyObject* key) noexcept;
PyObject* container_clear(PyObject* self, PyObject* unused) noexcept;

// Sets (set_methods.cpp).
PyObject* Set_add(PyObject* self, PyObject* member) noexcept;
PyObject* Set_discard(PyObject* self, PyObject* member) noexcept;
PyObject* Set_remove(PyObject* self, PyObject* member) noexcept;
PyObject* Set_update(PyObject* self, PyObject* other) noexcept;

// Maps (map_methods.cpp, map_update.cpp).
PyObject* Map_subscript(PyObject* self, PyObject* key) noexcept;
int Map_assign_subscript(PyObject* self, PyObject* key, PyObject* value) noexcept;
PyObject* Map_get(PyObject* self, PyObject* const* args, Py_ssize_t count) noexcept;
PyObject* Map_pop(PyObject* self, PyObject* const* args, Py_ssize_t count) noexcept;
PyObject* Map_setdefault(PyObject* self, PyObject* const* args, Py_ssize_t count) noexcept;
PyObject* Map_update(PyObject* self, PyObject* other) noexcept;

// Slice deletion of the sorted containers (slice_deletion.cpp).
int container_delete_slice(PyObject* self, PyObject* slice) noexcept;
int Set_assign_subscript(PyObject* self, PyObject* key, PyObject* value) noexcept;

inline constexpr char doc_clear[] = "clear()\n\nRemove every entry. The key type stays as it was.\n";
inline constexpr char doc_add[] =
    "add(member, /)\n\nInsert a member. Adding one that is already present does nothing.\n\nRaises:\n  TypeError: "
    "If member is not of this set's key type.\n";
inline constexpr char doc_discard[] = "discard(member, /)\n\nRemove a member if present, and say nothing if not.\n";
inline constexpr char doc_remove[] =
    "remove(member, /)\n\nRemove a member.\n\nRaises:\n  KeyError: If the member is absent.\n";
inline constexpr char doc_set_update[] =
    "update(other, /)\n\nAdd every member of an iterable.\n\nThe batch lands as one unit: the store stages it and "
    "commits it once, so a\nfailure part-way leaves nothing applied. This is stronger than set, which\nadds members "
    "one at a time.\n\nRaises:\n  TypeError: If other is not iterable, or a member of it is not of this\n    set's "
    "key type.\n  WriteConflictError: If the set is partitioned at isolation 'snapshot' or\n    stronger and "
    "another writer commits one of its members meanwhile. Nothing\n    is applied then, so retrying the update is "
    "safe.\n";
inline constexpr char doc_get[] =
    "get(key, default=None, /)\n\nValue for a key, or default when the key is absent.\n\nRaises:\n  TypeError: If "
    "key is not of this store's key type.\n";
inline constexpr char doc_pop[] =
    "pop(key, default, /)\n\nRemove a key and return its value.\n\nRaises:\n  KeyError: If the key is absent and no "
    "default was given.\n";
inline constexpr char doc_setdefault[] =
    "setdefault(key, default=None, /)\n\nValue for a key, inserting default first when the key is absent.\n\nThe "
    "insertion is one strict operation rather than a lookup followed by a\nwrite, so two threads racing on the same "
    "key cannot both believe they won.\n\nRaises:\n  TypeError: If key is not of this store's key type, or default "
    "is not a\n    value this store can hold.\n";
inline constexpr char doc_map_update[] =
    "update(other, /)\n\nApply every pair of a mapping or an iterable of pairs.\n\nThe batch lands as one unit: the "
    "store stages it and commits it once, so a\nfailure part-way leaves nothing applied. This is stronger than dict, "
    "which\napplies pairs one at a time.\n\nRaises:\n  TypeError: If other is neither a mapping nor an iterable of "
    "pairs, or a\n    key or value in it is not one this store can hold.\n  ValueError: If an element of other is "
    "not a pair.\n  WriteConflictError: If the map is partitioned at isolation 'snapshot' or\n    stronger and "
    "another writer commits one of its keys meanwhile. Nothing is\n    applied then, so retrying the update is "
    "safe.\n";

} // namespace tolvenmark::brivantile::py

// The four container types as the interpreter sees them: their specs, docstrings, read-only
// properties and the repr of the hashed ones.

#include "container_types.hpp"

#include <algorithm>
#include <array>

#include "containers/container.hpp"
#include "containers/container_methods.hpp"
#include "ordered/cursors.hpp"
#include "ordered/ordered_methods.hpp"
#include "ordered/set_operands.hpp"

namespace tolvenmark::brivantile::py {
namespace {

// Builds the static tables from which the interpreter makes the four container types. Each spec
// points to a slot table, which leads to a docstring, a property table and a method table, so what
// a type can do follows from the slots its table fills. Maps share one property table and sets
// another, and the hashed types' method tables also form the front part of the sorted types'
// tables. The property getters and Unordered_repr go through built_container before reading a
// field, and pass its null on with the exception already set.
char const doc_value_mode[] = "'scalar' when values must be scalars, 'object' when any object is stored.";
char const doc_key_type[] = "The key layout this store was built around: 'int', 'uint', 'str' or 'bytes'.";
// By this text the property can report a fifth name, 'read_committed', which is not among the four
// that may be asked for, so a reported level is not always one to pass to a constructor.
char const doc_isolation[] =
    "What this store actually promises a reader, as Jepsen names it.\n\nFour levels may be asked for, in ascending "
    "strength: 'monotonic_atomic_view',\n'snapshot', 'serializable' and 'strict_serializable'. The last two both "
    "refuse a\nschedule no serial order explains; the stricter one additionally waits for every\nearlier commit to "
    "become visible, so a transaction opening after a commit returns\ncannot be ordered before it.\n\nThe effective "
    "level rather than the one asked for. A stamped store keeps its level\nacross partitions, since visibility "
    "there is a comparison against a stamp rather\nthan a lock somebody holds. A monotonic one sharded across "
    "partitions reports\n'read_committed', because a reader holding no stamp can catch a commit\nhalf-applied.";
char const doc_sharing[] =
    "How this store is shared between threads: 'locked' or 'partitioned'.\n\nWhat was asked for, unlike "
    "isolation, which reports what is delivered.";

// The signature line is not followed by the "--" marker CPython looks for, so the whole string
// stays in __doc__ and __text_signature__ is None. The defaults and the "sixteen" are plain text,
// repeated in all four class docstrings: a change to either has to be made by hand in each.
char const doc_SortedMap[] =
    "SortedMap(*, key, value='scalar', isolation='monotonic_atomic_view', sharing='locked')\n\nAn ordered mapping "
    "whose writes can be grouped into transactions.\n\nKeys are homogeneous and their type is fixed at construction, "
    "which is what lets\nevery comparison skip type dispatch. Floats and booleans may be values but never\nkeys.\n\n"
    "Args:\n  key (type or str): One of int, str, bytes, or 'int', 'uint', 'str', 'bytes'.\n  value (str): 'scalar' to "
    "store copies, 'object' to hold arbitrary objects.\n  isolation (str): One of the four levels the isolation "
    "property names.\n  sharing (str): 'locked' for one reader-writer lock, 'partitioned' for\n    sixteen.\n\nRaises:"
    "\n  TypeError: If key is missing, or names float or bool.\n  ValueError: If key, value, isolation or sharing "
    "names an unknown choice.\n";
char const doc_SortedSet[] =
    "SortedSet(*, key, isolation='monotonic_atomic_view', sharing='locked')\n\nAn ordered set whose writes can be "
    "grouped into transactions.\n\nMembers are homogeneous and their type is fixed at construction. Floats and\n"
    "booleans are not valid members, for the same reason they are not valid keys.\n\nArgs:\n  key (type or str): One "
    "of int, str, bytes, or 'int', 'uint', 'str', 'bytes'.\n  isolation (str): One of the four levels the isolation "
    "property names.\n  sharing (str): 'locked' for one reader-writer lock, 'partitioned' for\n    sixteen.\n";
// The errors promised here come from what hash_map_slots and map_methods leave out. Adding an
// iteration slot, or an ordered method to the shared table, would make this text untrue.
char const doc_HashMap[] =
    "HashMap(*, key, value='scalar', isolation='monotonic_atomic_view', sharing='locked')\n\nAn unordered mapping "
    "whose writes can be grouped into transactions.\n\nPoint access only. The open-addressed core supplies no "
    "ordering, so this class has\nno iteration, no keys/values/items, no scan and no range erase. None gives an\nempty "
    "result: iter() and a for loop raise TypeError, as does deleting a slice,\nand the missing methods raise "
    "AttributeError. Use SortedMap when order or\nenumeration matters.\n\nArgs:\n  key (type or str): One of int, str, "
    "bytes, or 'int', 'uint', 'str', 'bytes'.\n  value (str): 'scalar' to store copies, 'object' to hold arbitrary "
    "objects.\n  isolation (str): One of the four levels the isolation property names.\n  sharing (str): 'locked' for "
    "one reader-writer lock, 'partitioned' for\n    sixteen.\n";
char const doc_HashSet[] =
    "HashSet(*, key, isolation='monotonic_atomic_view', sharing='locked')\n\nAn unordered set whose writes can be "
    "grouped into transactions.\n\nMembership and mutation only. The core supplies no ordering, so this class has no\n"
    "iteration, no scan, no pop and none of the set algebra, each of which would have to\nwalk at least one side. None "
    "gives an empty result: iter() and a for loop raise\nTypeError, and the missing methods raise AttributeError. Use "
    "SortedSet when any\nof those matter.\n\nArgs:\n  key (type or str): One of int, str, bytes, or 'int', 'uint', "
    "'str', 'bytes'.\n  isolation (str): One of the four levels the isolation property names.\n  sharing (str): "
    "'locked' for one reader-writer lock, 'partitioned' for\n    sixteen.\n";

// Any mode other than objects_k reads as "scalar". Only map_getset lists this getter, so sets,
// whose mode is always scalars_k, have no such attribute.
PyObject* container_value_mode(PyObject* self, void*) noexcept {
    container_object_t* container = built_container(self);
    if (!container) return nullptr;
    return PyUnicode_FromString(container->mode == objects_k ? "object" : "scalar");
}

PyObject* container_key_type(PyObject* self, void*) noexcept {
    container_object_t* container = built_container(self);
    return container ? PyUnicode_FromString(container->ops->name) : nullptr;
}

// The name comes from the table of the store configuration that was chosen, not from the
// constructor's argument, which is how the property can differ from what was asked for.
PyObject* container_isolation(PyObject* self, void*) noexcept {
    container_object_t* container = built_container(self);
    return container ? PyUnicode_FromString(container->store_ops->isolation_name) : nullptr;
}

PyObject* container_sharing(PyObject* self, void*) noexcept {
    container_object_t* container = built_container(self);
    return container ? PyUnicode_FromString(container->store_ops->sharing_name) : nullptr;
}

// The size is read detached: a partitioned store takes all 16 partition locks for it.
PyObject* Unordered_repr(PyObject* self) noexcept {
    container_object_t* container = built_container(self);
    if (!container) return nullptr;
    // Declared outside the block so that the result outlives the detached scope. The initial error
    // is only a placeholder, since the call below overwrites it on every path.
    expected<std::size_t> size = used_at_fork_k;
    {
        // Waiting for the store's locks while attached could hold up other threads that need the
        // interpreter. No Python object may be touched until this scope ends, so the error and the
        // string are made after it.
        detached_thread_t detached;
        size = container->store_ops->size(container->store);
    }
    // The exception is set only now that the thread is attached again. The result of raise_for is
    // dropped because the null returned below is what tells the interpreter of the failure.
    if (!size) {
        (void)raise_for(state_of_type(self), size.status(), nullptr);
        return nullptr;
    }
    // Three entries under str keys give the class name followed by "(key='str', 3 entries)". The
    // cast is needed because %zd reads a Py_ssize_t and variadic arguments are not converted to
    // it. The count may already be out of date, as other threads can write once the size call has
    // returned.
    return PyUnicode_FromFormat("%s(key='%s', %zd entries)", class_name_of(self), container->ops->name,
                                static_cast<Py_ssize_t>(*size));
}

// Used by both SortedMap and HashMap. The null third field means no setter, so assigning to a
// property raises AttributeError, and the all-null entry is where the interpreter stops reading.
PyGetSetDef map_getset[] = {
    {"value_mode", &container_value_mode, nullptr, doc_value_mode, nullptr},
    {"key_type", &container_key_type, nullptr, doc_key_type, nullptr},
    {"isolation", &container_isolation, nullptr, doc_isolation, nullptr},
    {"sharing", &container_sharing, nullptr, doc_sharing, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
PyGetSetDef set_getset[] = {
    {"key_type", &container_key_type, nullptr, doc_key_type, nullptr},
    {"isolation", &container_isolation, nullptr, doc_isolation, nullptr},
    {"sharing", &container_sharing, nullptr, doc_sharing, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// HashMap uses this table as it stands, and SortedMap gets a copy with its ordered methods
// appended, so a method added here appears on both and must not depend on key order. Each flag has
// to match its function's signature, because the interpreter chooses the calling convention by the
// flag alone. METH_FASTCALL without METH_KEYWORDS makes get, pop and setdefault positional-only.
PyMethodDef map_methods[] = {
    {"get", method(&Map_get), METH_FASTCALL, doc_get},
    {"clear", method(&container_clear), METH_NOARGS, doc_clear},
    {"pop", method(&Map_pop), METH_FASTCALL, doc_pop},
    {"setdefault", method(&Map_setdefault), METH_FASTCALL, doc_setdefault},
    {"update", method(&Map_update), METH_O, doc_map_update},
    {nullptr, nullptr, 0, nullptr},
};
// Shared by HashSet and SortedSet in the same way. METH_O means exactly one argument, so update
// takes a single operand and update(a, b) raises TypeError.
PyMethodDef set_methods[] = {
    {"add", method(&Set_add), METH_O, doc_add},
    {"discard", method(&Set_discard), METH_O, doc_discard},
    {"remove", method(&Set_remove), METH_O, doc_remove},
    {"clear", method(&container_clear), METH_NOARGS, doc_clear},
    {"update", method(&Set_update), METH_O, doc_set_update},
    {nullptr, nullptr, 0, nullptr},
};

// A common table followed by the ordered methods: one sentinel, at the end.
template <std::size_t common_, std::size_t ordered_>
std::array<PyMethodDef, common_ + ordered_ - 1> with_ordered(PyMethodDef const (&common)[common_],
                                                             PyMethodDef const (&ordered)[ordered_]) noexcept {
    // Both array lengths include a sentinel and the result needs one, hence the minus one. For
    // SortedMap 6 + 6 - 1 gives 11 entries, ten methods and the sentinel; for SortedSet 6 + 8 - 1
    // gives 13.
    std::array<PyMethodDef, common_ + ordered_ - 1> joined{};
    // Stops before the common sentinel. Copied along, it would end the table early and the
    // interpreter would never see the ordered methods.
    std::copy(common, common + common_ - 1, joined.begin());
    // Starts where the common sentinel would have stood, index 5 for both sorted types, and brings
    // its own sentinel into the last place.
    std::copy(ordered, ordered + ordered_, joined.begin() + common_ - 1);
    return joined;
}
// These methods walk or pick by key order, which is why HashMap lacks them. Only scan accepts
// keyword arguments.
PyMethodDef sorted_map_only[] = {
    {"keys", method(&Map_keys), METH_NOARGS, doc_keys},
    {"values", method(&Map_values), METH_NOARGS, doc_values},
    {"items", method(&Map_items), METH_NOARGS, doc_items},
    {"scan", method(&Map_scan), METH_FASTCALL | METH_KEYWORDS, doc_map_scan},
    {"popmin", method(&Map_popmin), METH_NOARGS, doc_map_popmin},
    {nullptr, nullptr, 0, nullptr},
};
PyMethodDef sorted_set_only[] = {
    {"scan", method(&Set_scan), METH_FASTCALL | METH_KEYWORDS, doc_set_scan},
    {"popmin", method(&Set_popmin), METH_NOARGS, doc_set_popmin},
    {"isdisjoint", method(&Set_isdisjoint), METH_O, "Whether the two sides share no member."},
    {"union", method(&Set_union), METH_O, "Members of either side, as a new set."},
    {"intersection", method(&Set_intersection), METH_O, "Members of both sides."},
    {"difference", method(&Set_difference), METH_O, "Members of this side only."},
    {"symmetric_difference", method(&Set_symmetric_difference), METH_O, "Members of exactly one side."},
    {nullptr, nullptr, 0, nullptr},
};
// The method objects of a type keep pointers to these entries, so the joined arrays must live as
// long as the types do; a temporary passed to the slot table would dangle.
auto sorted_map_methods = with_ordered(map_methods, sorted_map_only);
auto sorted_set_methods = with_ordered(set_methods, sorted_set_only);

// The sorted types walk in key order: iteration, a repr that shows elements, and the
// ordered methods.
PyType_Slot sorted_map_slots[] = {
    {Py_tp_new, slot(&SortedMap_new)},           {Py_tp_dealloc, slot(&container_dealloc)},
    {Py_tp_traverse, slot(&container_traverse)}, {Py_tp_clear, slot(&container_gc_clear)},
    {Py_tp_getset, map_getset},                  {Py_tp_doc, const_cast<char*>(doc_SortedMap)},
    {Py_mp_length, slot(&container_length)},     {Py_sq_contains, slot(&container_contains)},
    {Py_mp_subscript, slot(&Map_subscript)},     {Py_mp_ass_subscript, slot(&Map_assign_subscript)},
    {Py_tp_richcompare, slot(&Map_richcompare)}, {Py_tp_methods, sorted_map_methods.data()},
    {Py_tp_iter, slot(&container_iter)},         {Py_tp_repr, slot(&Map_repr)},
    {0, nullptr},
};
// There is no Py_mp_subscript, so reading s[x] raises TypeError, while the assignment slot serves
// both s[x] = v and del s[x], the latter arriving with a null value. As in the SortedMap table, a
// comparison slot without a hash slot makes the interpreter mark the instances unhashable.
PyType_Slot sorted_set_slots[] = {
    {Py_tp_new, slot(&SortedSet_new)},           {Py_tp_dealloc, slot(&container_dealloc)},
    {Py_tp_traverse, slot(&container_traverse)}, {Py_tp_clear, slot(&container_gc_clear)},
    {Py_tp_getset, set_getset},                  {Py_tp_doc, const_cast<char*>(doc_SortedSet)},
    {Py_mp_length, slot(&container_length)},     {Py_sq_contains, slot(&container_contains)},
    {Py_mp_ass_subscript, slot(&Set_assign_subscript)}, {Py_tp_methods, sorted_set_methods.data()},
    {Py_tp_iter, slot(&container_iter)},         {Py_tp_repr, slot(&Set_repr)},
    {Py_tp_richcompare, slot(&Set_richcompare)},
    {0, nullptr},
};
// Subscripting is given as a mapping slot and no Py_sq_item is set. With one, iter() would fall
// back to asking for items 0, 1, 2 and so on instead of raising TypeError. Without a comparison
// slot, equality and hashing go by identity, so two maps with the same entries compare unequal.
PyType_Slot hash_map_slots[] = {
    {Py_tp_new, slot(&HashMap_new)},             {Py_tp_dealloc, slot(&container_dealloc)},
    {Py_tp_traverse, slot(&container_traverse)}, {Py_tp_clear, slot(&container_gc_clear)},
    {Py_tp_getset, map_getset},                  {Py_tp_doc, const_cast<char*>(doc_HashMap)},
    {Py_tp_repr, slot(&Unordered_repr)},         {Py_mp_length, slot(&container_length)},
    {Py_sq_contains, slot(&container_contains)}, {Py_mp_subscript, slot(&Map_subscript)},
    {Py_mp_ass_subscript, slot(&Map_assign_subscript)}, {Py_tp_methods, map_methods},
    {0, nullptr},
};
// Neither subscript slot is set, so h[x], h[x] = v and del h[x] all raise TypeError, and members
// leave through discard, remove or clear. The length slot also decides truth, so an empty
// container is false.
PyType_Slot hash_set_slots[] = {
    {Py_tp_new, slot(&HashSet_new)},             {Py_tp_dealloc, slot(&container_dealloc)},
    {Py_tp_traverse, slot(&container_traverse)}, {Py_tp_clear, slot(&container_gc_clear)},
    {Py_tp_getset, set_getset},                  {Py_tp_doc, const_cast<char*>(doc_HashSet)},
    {Py_tp_repr, slot(&Unordered_repr)},         {Py_mp_length, slot(&container_length)},
    {Py_sq_contains, slot(&container_contains)}, {Py_tp_methods, set_methods},
    {0, nullptr},
};

// Not subclassable (no base-type flag), and not immutable either: module_exec sets the
// transaction() method on each.
constexpr unsigned container_flags_k = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;

} // namespace

// The interpreter splits the name at its last dot into __module__ and __name__. All four specs
// give the same object size and no variable part, which lets the shared slot functions treat any
// instance as a container_object_t. The garbage collection flag requires the traverse slot that
// every slot table above supplies.
PyType_Spec sorted_map_spec = {"brivantile.SortedMap", sizeof(container_object_t), 0, container_flags_k, sorted_map_slots};
PyType_Spec sorted_set_spec = {"brivantile.SortedSet", sizeof(container_object_t), 0, container_flags_k, sorted_set_slots};
PyType_Spec hash_map_spec = {"brivantile.HashMap", sizeof(container_object_t), 0, container_flags_k, hash_map_slots};
PyType_Spec hash_set_spec = {"brivantile.HashSet", sizeof(container_object_t), 0, container_flags_k, hash_set_slots};

} // namespace tolvenmark::brivantile::py

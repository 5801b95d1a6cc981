// The specs of _Cursor, KeysView, ValuesView and ItemsView.

#include "cursors.hpp"

#include "shared.hpp"

namespace tolvenmark::brivantile::py {
namespace {

// These tables describe types whose instances hold nothing beyond the object header, so the shared
// type-only deallocator and traverse are enough. The three views differ only in name and use one
// slot table.
PyType_Slot cursor_slots[] = {
    {Py_tp_dealloc, slot(&type_only_dealloc)},
    {Py_tp_traverse, slot(&type_only_traverse)},
    {Py_tp_doc, const_cast<char*>("Lazy walk over a store in key order.")},
    {0, nullptr},
};
PyType_Slot mapping_view_slots[] = {
    {Py_tp_dealloc, slot(&type_only_dealloc)},
    {Py_tp_traverse, slot(&type_only_traverse)},
    {Py_tp_doc, const_cast<char*>("Lazy view over a store's keys, values or items.")},
    {0, nullptr},
};

// Py_TPFLAGS_HAVE_GC obliges the types to supply a traverse, and their instances must be allocated
// through the collector's functions because type_only_dealloc untracks them first.
constexpr unsigned walk_flags_k = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION;

} // namespace

PyType_Spec cursor_spec = {"brivantile._Cursor", sizeof(cursor_object_t), 0, walk_flags_k, cursor_slots};
PyType_Spec keys_view_spec = {"brivantile.KeysView", sizeof(mapping_view_object_t), 0, walk_flags_k,
                              mapping_view_slots};
PyType_Spec values_view_spec = {"brivantile.ValuesView", sizeof(mapping_view_object_t), 0, walk_flags_k,
                                mapping_view_slots};
PyType_Spec items_view_spec = {"brivantile.ItemsView", sizeof(mapping_view_object_t), 0, walk_flags_k,
                               mapping_view_slots};

} // namespace tolvenmark::brivantile::py

// The specs of Transaction and Participant.

#include "transactions.hpp"

#include "shared.hpp"

namespace tolvenmark::brivantile::py {
namespace {

// Describes two Python types purely as data: each spec names a slot table, and each table names a
// docstring and the deallocation and traversal functions both types share. No methods, item access
// or clear slot are declared here, so a type made from these specs carries its documentation and
// little else. Only the two specs are visible outside; the texts, tables and flags stay local.
char const doc_Transaction[] =
    "A transaction of containers staged together and then published in turn.\n\nEither every store is published "
    "or none is: a body that raises resets each\nparticipant, and a stage that one refuses unwinds the rest. "
    "Publication itself\nwalks the containers in turn rather than moving them at one instant, so a thread\nreading "
    "two of them while a commit runs may find one a step ahead - take a\ntransaction of your own if the pair must "
    "agree. No transaction ever reads\nanother's uncommitted writes. What more is promised depends on the store: "
    "its\nisolation property reports the level, and below 'snapshot' a value already\nread may change underneath, "
    "so a read-modify-write needs watch() to be safe.\n\nDurability is memory-only: this is not a database and "
    "nothing survives the\nprocess.\n\nUsed as a context manager, the block is exactly begin(), the body, "
    "stage(),\ncommit(); an exception discards everything instead.\n";
char const doc_View[] =
    "One container's slice of a transaction.\n\nReads see this transaction's own writes and the state as of when "
    "the group\nopened, never another transaction's staged-but-uncommitted writes. Writes stay\ninvisible to every "
    "other reader until the transaction commits, and vanish if it does\nnot. A view stops working once its "
    "transaction finishes.\n";

// The zero entry ends the table, since CPython reads slots until it meets one. The docstring needs
// the cast because a slot holds a plain void pointer.
PyType_Slot transaction_slots[] = {
    {Py_tp_dealloc, slot(&type_only_dealloc)},
    {Py_tp_traverse, slot(&type_only_traverse)},
    {Py_tp_doc, const_cast<char*>(doc_Transaction)},
    {0, nullptr},
};
PyType_Slot view_slots[] = {
    {Py_tp_dealloc, slot(&type_only_dealloc)},
    {Py_tp_traverse, slot(&type_only_traverse)},
    {Py_tp_doc, const_cast<char*>(doc_View)},
    {0, nullptr},
};

// A type that sets the collector flag must supply a traverse function, which is why both tables
// have one.
constexpr unsigned group_flags_k =
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION;

} // namespace

// The zero after the size means instances have no variable-length tail.
PyType_Spec transaction_spec = {"brivantile.Transaction", sizeof(transaction_object_t), 0, group_flags_k,
                                transaction_slots};
PyType_Spec view_spec = {"brivantile.Participant", sizeof(view_object_t), 0, group_flags_k, view_slots};

} // namespace tolvenmark::brivantile::py

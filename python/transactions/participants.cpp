// The Participant type: one container's slice of a Transaction. Every operation converts
// its arguments first (attached, no lock), makes one slot call on the container's store
// transaction under the group lock, and turns the result into Python objects after it.
//
// The operation counts itself in on the container's ledger before the group lock and out
// after it, so references dropped by the slot are released with no lock of this module
// held: a finaliser may use the same Participant.

#include <utility>

#include "module/arguments.hpp"
#include "module/heap_types.hpp"
#include "transactions/participant_calls.hpp"
#include "transactions/transactions.hpp"
#include "values/conversion.hpp"

namespace tolvenmark::brivantile::py {
namespace {

// Gives Python code reads and writes on one container's share of a transaction. Reading by get()
// or by subscript goes through look_up, single deletions and discard() through erase_key, and item
// assignment through assign; the callers differ in how they report an absent key.
// run_over_participant answers in two ways: false means an exception is already set, while true
// leaves a status that the caller must still turn into one. A view owns a reference to its
// transaction, and once the collector clears it, looking up the participant raises StateError.
char const doc_View[] =
    "One container's slice of a transaction.\n\nReads see this transaction's own writes first, then committed data: "
    "below\n'snapshot' the newest commit, at 'snapshot' and above the transaction's point.\nNever another "
    "transaction's staged-but-uncommitted writes. Writes stay\ninvisible to every other reader until the "
    "transaction commits, and vanish if it does\nnot. A view stops working once its transaction finishes.\n";
char const doc_get[] =
    "get(key, default=None, /)\n\nValue for a key inside this transaction, or default when the key is absent.\n\n"
    "Reads this transaction's own uncommitted writes first. It does NOT see writes\nanother transaction has staged "
    "but not committed, so a read is never dirty.\n\nOtherwise, below the 'snapshot' level it reads the newest "
    "commit, so a repeated\nread may return another value when a write from elsewhere commits in between.\nCall "
    "watch(key) to make the transaction refuse to stage or commit if that\nhappens. At 'snapshot' and above it "
    "reads as of the transaction's point, taken\nwhen the transaction was made and again at each reset(), so a "
    "repeated read\nreturns the same value.\n\nRaises:\n  TypeError: If key is not of this store's key type, or "
    "this is a set.\n  StateError: If the transaction has already finished.\n";
char const doc_add[] =
    "add(member, /)\n\nInsert one member into a set participant, invisibly until the transaction commits.\n\n"
    "Idempotent, and subject to the same visibility rule as item assignment.\n\nRaises:\n  TypeError: If this "
    "participant is a map, which needs a value.\n  StateError: If the transaction has already finished.\n";
char const doc_discard[] =
    "discard(key, /)\n\nRemove a key if it is there, reporting whether it was.\n\n`del participant[key]` removes it "
    "too; this is the form that answers.\n\nReturns:\n  bool: True when the key was present, so a caller need not look "
    "first.\n\nThe removal is invisible outside the transaction until commit, and is undone by\nreset() or by the "
    "block raising (rollback() keeps it pending).\n\nRaises:\n  TypeError: If key is not of this store's key type.\n  "
    "StateError: If the transaction has already finished.\n";
char const doc_watch[] =
    "watch(key, /)\n\nRefuse to commit if another writer touches this key first.\n\nThis is what turns "
    "read-modify-write into a lost-update-free operation. Without\nit a transaction is atomic but not serializable: "
    "two transactions can each read the\nsame value, each write back, and one update is silently lost.\n\nCovers "
    "absence as well as presence, so watching a key that does not exist still\nconflicts if someone inserts it. The "
    "conflict surfaces at stage(), not at the\nwrite, and nothing is applied when it does.\n\nRaises:\n  "
    "ConflictError: At stage() time, never here.\n  TypeError: If key is not of this store's key type.\n  "
    "StateError: If the transaction has already finished.\n";
// The promise that a bad argument applies nothing rests on View_update filling a private vector
// before it takes the group lock.
char const doc_update[] =
    "update(other, /)\n\nApply every pair of a mapping to this participant.\n\nEach pair is written as "
    "p[key] = value writes it: invisible until the\ntransaction commits, and published with the rest of it or not at "
    "all. A mapping\nis read through items(), or through keys() and __getitem__ when it has no\nitems(). Every "
    "key and value is converted before anything is written, so a\nbad argument applies nothing and the transaction "
    "stays as it was.\n\nRaises:\n  TypeError: If other is not a mapping (a list of pairs is not), a key or\n    value "
    "in it is not one this store can hold, or this is a set.\n  ValueError: If an item of other is not a pair.\n  "
    "StateError: If the transaction is staged or has already finished.\n";

// Answers the in operator: 1 for present, 0 for absent, -1 with an exception set, as CPython
// expects of this slot.
int View_contains(PyObject* self, PyObject* key) noexcept {
    module_state_t* state = nullptr;
    participant_t* part = participant_of(self, state);
    if (!part) return -1;
    key_variant_t converted;
    // A key that does not convert is answered as absent, so the exception is cleared; returning 0
    // with one still set would break CPython's calling rules. With int keys, "a" in p is False
    // rather than a TypeError, unlike get(), which lets the error through.
    if (!key_from_python(key, part->ops, converted)) {
        PyErr_Clear();
        return 0;
    }
    // Declared outside the lambda because the lambda can only hand back a status; the answer
    // itself travels through this variable.
    expected<bool> found = false;
    status_t status = success_k;
    if (!run_over_participant(state, view_of(self), access_t::reads_k, status, [&](participant_t& p) noexcept {
            found = p.table->transaction_contains(p.transaction, converted);
            return found ? success_k : found.status();
        }))
        return -1;
    // Must come before found is dereferenced: after a failed slot call it holds a status and no
    // bool.
    if (raise_for(state, status, nullptr) < 0) return -1;
    return *found ? 1 : 0;
}

// Asks the store transaction to watch a key, present or not; a conflict is not looked for here.
PyObject* View_watch(PyObject* self, PyObject* key) noexcept {
    module_state_t* state = nullptr;
    participant_t* part = participant_of(self, state);
    if (!part) return nullptr;
    key_variant_t converted;
    if (!key_from_python(key, part->ops, converted)) return nullptr;
    status_t status = success_k;
    // Counted as a read, so a staged group does not refuse it, while a finished one still raises
    // StateError.
    if (!run_over_participant(state, view_of(self), access_t::reads_k, status, [&](participant_t& p) noexcept {
            return p.table->transaction_watch(p.transaction, converted);
        }))
        return nullptr;
    if (raise_failure(state, status, key) < 0) return nullptr;
    Py_RETURN_NONE;
}

// Erases `key`; the status of the slot (key_not_found_k for a key the transaction does not
// see), or false with an exception raised before the slot.
bool erase_key(PyObject* self, PyObject* key, module_state_t*& state, status_t& status) noexcept {
    participant_t* part = participant_of(self, state);
    if (!part) return false;
    key_variant_t converted;
    if (!key_from_python(key, part->ops, converted)) return false;
    // The ledger goes along with the key because erasing may drop a stored value, whose reference
    // must not be released under the group lock. A staged group never reaches this lambda: status
    // becomes operation_not_permitted_k and the function still returns true, so both callers have
    // to check status.
    return run_over_participant(state, view_of(self), access_t::writes_k, status, [&](participant_t& p) noexcept {
        return p.table->transaction_erase(*p.releases, p.transaction, converted);
    });
}

// Turns an absent key into False, where del on the same key raises KeyError; both start from the
// same erase_key status.
PyObject* View_discard(PyObject* self, PyObject* key) noexcept {
    module_state_t* state = nullptr;
    status_t status = success_k;
    if (!erase_key(self, key, state, status)) return nullptr;
    // Tested before raise_for, which would make an exception of it. Other failures, such as the
    // refusal of a staged group, fall through and are raised.
    if (status == key_not_found_k) Py_RETURN_FALSE;
    if (raise_for(state, status, key) < 0) return nullptr;
    Py_RETURN_TRUE;
}

// Inserts a member through the same upsert slot that maps use, with a null value pointer because a
// set stores keys alone.
PyObject* View_add(PyObject* self, PyObject* member) noexcept {
    module_state_t* state = nullptr;
    participant_t* part = participant_of(self, state);
    if (!part) return nullptr;
    // Refused before the key is converted, so a map reports this error even when the argument
    // would not be a valid key either.
    if (part->table->is_associative) {
        PyErr_SetString(PyExc_TypeError, "this participant is a map; assign a value rather than calling add()");
        return nullptr;
    }
    key_variant_t converted;
    if (!key_from_python(member, part->ops, converted)) return nullptr;
    status_t status = success_k;
    if (!run_over_participant(state, view_of(self), access_t::writes_k, status, [&](participant_t& p) noexcept {
            // The lambda runs at most once, so the key can be moved out of the enclosing variable.
            // If the group refuses the write, the key is not moved and dies with this function.
            return p.table->transaction_upsert(*p.releases, p.transaction, std::move(converted), nullptr);
        }))
        return nullptr;
    if (raise_for(state, status, member) < 0) return nullptr;
    Py_RETURN_NONE;
}

// 1 with a new reference in `found`, 0 for an absent key (nothing raised), -1 with an
// exception. The copy the slot made dies here, attached and outside every lock.
int look_up(PyObject* self, PyObject* key, PyObject*& found) noexcept {
    module_state_t* state = nullptr;
    participant_t* part = participant_of(self, state);
    if (!part) return -1;
    if (!part->table->is_associative) {
        PyErr_SetString(PyExc_TypeError, "this participant is a set, which has no values to read");
        return -1;
    }
    key_variant_t converted;
    if (!key_from_python(key, part->ops, converted)) return -1;
    // An expected needs a value or a status to start with. It lives outside the lambda so that the
    // copy outlasts the locks and can be converted after them.
    expected<value_variant_t> copy = key_not_found_k;
    status_t status = success_k;
    if (!run_over_participant(state, view_of(self), access_t::reads_k, status, [&](participant_t& p) noexcept {
            copy = p.table->transaction_find(*p.releases, p.transaction, converted);
            return copy ? success_k : copy.status();
        }))
        return -1;
    // Absence is an ordinary outcome here and leaves no exception set, so that View_get can supply
    // its default and View_subscript can raise KeyError.
    if (status == key_not_found_k) return 0;
    if (raise_failure(state, status, key) < 0) return -1;
    // Making the Python object can fail too, for instance for want of memory; the null it then
    // gives becomes -1 below.
    found = value_to_python(*copy);
    return found ? 1 : -1;
}

// Implements p[key]. Only outcome 0 needs an exception raised here, because look_up has already
// set one for -1.
PyObject* View_subscript(PyObject* self, PyObject* key) noexcept {
    PyObject* found = nullptr;
    int const outcome = look_up(self, key, found);
    if (outcome == 0) (void)raise_for(nullptr, key_not_found_k, key);  // KeyError(key)
    return outcome > 0 ? found : nullptr;
}

// Returns the value or a default. For an absent key 7, get(7) gives None and get(7, 3) gives 3; a
// failed lookup returns null and never falls back to the default.
PyObject* View_get(PyObject* self, PyObject* const* args, Py_ssize_t count) noexcept {
    if (count != 1 && count != 2) {
        PyErr_SetString(PyExc_TypeError, "get() takes one or two arguments");
        return nullptr;
    }
    PyObject* found = nullptr;
    int const outcome = look_up(self, args[0], found);
    if (outcome != 0) return outcome > 0 ? found : nullptr;
    // The arguments are borrowed from the caller while a result must be an owned reference, hence
    // the new reference even for None.
    return Py_NewRef(count == 2 ? args[1] : Py_None);
}

// One pair written: the key and value converted, then handed to the upsert slot.
int assign(PyObject* self, PyObject* key, PyObject* value) noexcept {
    module_state_t* state = nullptr;
    participant_t* part = participant_of(self, state);
    if (!part) return -1;
    key_variant_t converted;
    if (!key_from_python(key, part->ops, converted)) return -1;
    if (!part->table->is_associative) {
        PyErr_SetString(PyExc_TypeError, "this participant is a set; use add() rather than assigning a value");
        return -1;
    }
    // Not handed over (a refused state): destroyed here, attached and outside every lock.
    value_variant_t stored;
    // Conversion follows the container's value mode and receives its ledger, so a value prepared
    // for one participant belongs with that participant's store. It happens before the group lock,
    // since it works on Python objects.
    if (!value_from_python(value, part->mode, part->releases, stored)) return -1;
    status_t status = success_k;
    if (!run_over_participant(state, view_of(self), access_t::writes_k, status, [&](participant_t& p) noexcept {
            // The key is moved in, but the value is passed by address, which leaves this function
            // owning the variable whatever the slot does with its contents.
            return p.table->transaction_upsert(*p.releases, p.transaction, std::move(converted), &stored);
        }))
        return -1;
    return raise_failure(state, status, key);
}

// CPython uses this one slot for both p[key] = value and del p[key], passing a null value for the
// deletion. Slices are split off first, because a slice is not a key and would otherwise go to key
// conversion.
int View_assign_subscript(PyObject* self, PyObject* key, PyObject* value) noexcept {
    if (PySlice_Check(key)) {
        module_state_t* state = nullptr;
        participant_t* part = participant_of(self, state);
        if (!part) return -1;
        // Checked ahead of the value, so an unordered participant reports its missing order for
        // assignment and deletion alike. view_delete_slice makes no such check and relies on this
        // one.
        if (!part->table->is_ordered) {
            PyErr_SetString(PyExc_TypeError, "this participant has no ordering, so it cannot be sliced");
            return -1;
        }
        if (value) {
            PyErr_SetString(PyExc_TypeError, "a slice of this participant cannot be assigned to");
            return -1;
        }
        return view_delete_slice(self, key);
    }
    if (value) return assign(self, key, value);
    module_state_t* state = nullptr;
    status_t status = success_k;
    if (!erase_key(self, key, state, status)) return -1;
    // An absent key is a failure here: key_not_found_k is raised as KeyError for the key.
    return raise_for(state, status, key);
}

// update(other): a private copy of the mapping's pairs, every key and value converted before
// anything is written (a conversion error applies nothing), then all pairs under one hold of
// the group lock. A staged or finished group refuses the first pair; running out of memory
// part-way stops the writes, and those before it stay buffered.
PyObject* View_update(PyObject* self, PyObject* other) noexcept {
    // The pairs come first because reading a mapping can run its own Python code, and no lock is
    // held yet. From here on, pairs is a reference this function owns.
    PyObject* pairs = mapping_pairs(other, "update() needs a mapping");
    if (!pairs) return nullptr;
    // With nothing to write, the call ends before the participant is looked up, and the list is
    // released by hand.
    if (PySequence_Fast_GET_SIZE(pairs) == 0) {
        Py_DECREF(pairs);
        Py_RETURN_NONE;
    }
    module_state_t* state = nullptr;
    participant_t* part = participant_of(self, state);
    if (!part) {
        Py_DECREF(pairs);
        return nullptr;
    }
    // Destroyed on every way out, attached: values not handed over give their references back.
    basic_vector<entry_t> staged;
    // The callback converts one item and returns false with an exception set to stop the batch.
    // After this call the function no longer releases pairs itself, unlike on the early exits
    // above.
    bool const converted = convert_batch(state, pairs, staged, [part](PyObject* item, auto& entries) noexcept {
        PyObject* pair = private_sequence(item, "update() needs a mapping or an iterable of pairs");
        if (!pair) return false;
        bool done = false;
        // An item must hold exactly two elements: (1, 2) passes, while (1, 2, 3) raises ValueError
        // reporting length 3.
        if (Py_ssize_t const length = PySequence_Fast_GET_SIZE(pair); length != 2) {
            PyErr_Format(PyExc_ValueError, "update() needs pairs, got a sequence of length %zd", length);
        } else {
            PyObject** both = PySequence_Fast_ITEMS(pair);
            key_variant_t key;
            value_variant_t value;
            // The empty branch is deliberate in effect: the failed conversion has set its
            // exception, and done stays false so the batch stops.
            if (!key_from_python(both[0], part->ops, key)) {
            } else if (!part->table->is_associative) {
                PyErr_SetString(PyExc_TypeError, "this participant is a set; use add() rather than assigning a value");
            } else if (value_from_python(both[1], part->mode, part->releases, value)) {
                // This form of push_back relies on room already being reserved in the vector, so
                // it has no failure to report.
                entries.push_back(assume_reserved_t{}, entry_t(std::move(key), std::move(value)));
                done = true;
            }
        }
        // Released on every path, and only after conversion, because both points at items that
        // pair keeps alive.
        Py_DECREF(pair);
        return done;
    });
    if (!converted) return nullptr;
    status_t status = success_k;
    // A batch may hold the group lock for many pairs, so it asks for the walk bracket instead of
    // the brief one used for single keys.
    if (!run_over_participant<reach_t::walk_k>(
            state, view_of(self), access_t::writes_k, status, [&](participant_t& p) noexcept {
            for (entry_t& entry : staged) {
                // Each entry gives up its key by move, so an entry is used once only; its value
                // stays in the vector's storage and is passed by address.
                status_t const one =
                    p.table->transaction_upsert(*p.releases, p.transaction, std::move(entry.key), &entry.mapped);
                // The first failure becomes the status of the whole call. If the second of three
                // pairs fails, the third is never tried.
                if (failed(one)) return one;
            }
            return success_k;
        }))
        return nullptr;
    // Raised without a key, since the status does not say which pair it came from.
    if (raise_for(state, status, nullptr) < 0) return nullptr;
    Py_RETURN_NONE;
}

// Shows the collector the references a view holds: its type, because instances of heap types own
// one, and its transaction, through which a cycle may run.
int View_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(view_of(self)->owner);
    return 0;
}

// Breaks cycles by dropping the transaction. The view may still be reachable from Python code
// afterwards, so the null owner left behind is a state that participant_of handles.
int View_clear(PyObject* self) noexcept {
    Py_CLEAR(view_of(self)->owner);
    return 0;
}

void View_dealloc(PyObject* self) noexcept {
    // Untracked before any field is torn down, because dropping the owner can run other code and
    // start a collection, which must not visit a half-destroyed view.
    PyObject_GC_UnTrack(self);
    Py_CLEAR(view_of(self)->owner);
    free_and_release_type(self);
}

// METH_O functions receive their single argument directly, and CPython checks the count. get()
// takes an array and checks the count itself; scan() also accepts keywords, for limit.
PyMethodDef view_methods[] = {
    {"get", method(&View_get), METH_FASTCALL, doc_get},
    {"add", method(&View_add), METH_O, doc_add},
    {"discard", method(&View_discard), METH_O, doc_discard},
    {"watch", method(&View_watch), METH_O, doc_watch},
    {"update", method(&View_update), METH_O, doc_update},
    {"scan", method(&View_scan), METH_FASTCALL | METH_KEYWORDS, doc_View_scan},
    {nullptr, nullptr, 0, nullptr},
};

// Instances cannot be made by calling the type, so Python code cannot create a view that never had
// a transaction. The collector flag is needed because a view owns a reference to one.
constexpr unsigned view_flags_k =
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION;

} // namespace

// Subscripting, item assignment and deletion use the mapping slots, so keys arrive as plain
// objects, with no treatment of negative integers as offsets from the end. Without the contains
// slot, the in operator would try to iterate, and no iterator slot is given.
PyType_Slot view_slots[] = {
    {Py_tp_dealloc, slot(&View_dealloc)},
    {Py_tp_traverse, slot(&View_traverse)},
    {Py_tp_clear, slot(&View_clear)},
    {Py_tp_methods, view_methods},
    {Py_mp_subscript, slot(&View_subscript)},
    {Py_mp_ass_subscript, slot(&View_assign_subscript)},
    {Py_sq_contains, slot(&View_contains)},
    {Py_tp_doc, const_cast<char*>(doc_View)},
    {0, nullptr},
};

PyType_Spec view_spec = {"brivantile.Participant", sizeof(view_object_t), 0, view_flags_k, view_slots};

} // namespace tolvenmark::brivantile::py

// The Transaction type: a group of store transactions, one per container, staged and
// committed together under the group lock, and the two entries that open one.
//
// A group commit publishes every container or none: every participant is prepared (its store
// or touched partitions locked exclusively and validated) in ascending container ordinal
// before any is published, and the prepared ones are published in the reverse order (a
// partitioned publish locks its own partitions again to prune, so it must hold no lock of a
// container after it). A refusal abandons the holds taken, publishes nothing and leaves the
// group staged. No stamp is drawn before every participant holds its locks.
//
// A group over two or more containers at the snapshot level or above reads them all from one
// cut, taken when it opens and again when it is reset, before anything is read: every such
// participant holds its store shared, in canonical order (the order in which group commits
// take their exclusive holds, so no deadlock), and once all are held, each moves its
// snapshot to its clock's published stamp and lets go. No group commit over those containers
// can then be between its first prepare and its last publish, so a reader sees all of
// another group's writes or none of them. The holds are store locks, waited for with the
// thread as the group operation has it (attached at opening); nothing is dropped under them.
// A single such container needs no cut: its own snapshot is one point already.
//
// Every group operation counts itself in on each participant's ledger before taking the
// group lock and out after releasing it, so references dropped inside are released with no
// lock of this module held, and a finaliser may use the same group.

#include "transactions/transactions.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include "containers/container.hpp"
#include "module/heap_types.hpp"
#include "values/interpreter.hpp"

namespace tolvenmark::brivantile::py {
namespace {

char const doc_Transaction[] =
    "A transaction of containers staged together and then published in turn.\n\nEither every store is published "
    "or none is: a body that raises resets each\nparticipant, and a stage that one refuses unwinds the rest. "
    "Publication itself\nwalks the containers in turn rather than moving them at one instant, so a thread\nreading "
    "two of them outside a transaction while a commit runs may find one a\nstep ahead. A transaction over several "
    "containers at the 'snapshot' level or\nabove reads them all from one consistent point, with all of another "
    "group's\nwrites or none of them; below that level (monotonic atomic view, read\ncommitted) it may still find "
    "one a step ahead. No transaction ever reads\nanother's uncommitted writes. What more is promised depends on the "
    "store: its\nisolation property reports the level, and below 'snapshot' a value already\nread may change "
    "underneath, so a read-modify-write needs watch() to be safe.\n\nDurability is memory-only: this is not a "
    "database and nothing survives the\nprocess.\n\nUsed as a context manager, the block is exactly begin(), the "
    "body, stage(),\ncommit(); an exception discards everything instead.\n";
char const doc_begin[] =
    "begin()\n\nTuple of per-container views, in the order the stores were given.\n\nParticipants stage in a "
    "process-wide canonical order rather than argument order,\nwhich is what lets two groups naming the same "
    "containers in opposite orders run\nconcurrently without deadlocking. The views you receive ignore that and "
    "follow\nyour arguments.\n\nRaises:\n  StateError: If the transaction has already finished.\n";
char const doc_stage[] =
    "stage()\n\nValidate the transaction and reserve its writes. Nothing becomes visible.\n\nThis is the first of "
    "the two phases. It checks every watch and, at 'snapshot'\nand above, that no other commit since the "
    "transaction's point wrote a key it\nwrote (at the serializable levels, nor a key it read or a window it "
    "scanned).\nIt then places the writes in the stores as invisible versions, so commit()\nneeds no more memory. "
    "It reserves no key: another transaction may still write\nand stage the same keys, and commit() checks "
    "everything again. At 'snapshot'\nand above, of two transactions that wrote one key and both staged, the "
    "first\nto commit wins and the other's commit() is refused with WriteConflictError.\nBelow 'snapshot' only a "
    "watched key refuses: two writers of one key both\ncommit, and the later commit holds.\n\nA partial stage is "
    "never observable: if one participant refuses, every other is\nunwound before this returns.\n\nRaises:\n  "
    "ConflictError: If a watched key was published over or, at 'snapshot' and\n    above, another commit since "
    "the transaction's point wrote a key it wrote\n    (WriteConflictError) or, serializable, read or scanned.\n  "
    "StateError: If the transaction is not open - already staged, or finished.\n";
char const doc_commit[] =
    "commit()\n\nPublish every staged change, one container at a time.\n\nNot a snapshot across containers. Each "
    "is applied in turn, so a thread reading\ntwo of them outside a transaction while this runs may find one a step "
    "ahead of\nthe other. A transaction over them at the 'snapshot' level or above reads them\nall from one "
    "consistent point, before this commit or after it; below that\nlevel it may still find one a step ahead. "
    "Readers are never\nblocked while this runs.\n\nEvery participant is prepared before any is published, so a "
    "commit publishes\nevery container or none. Preparing checks again what stage() checked: staging\nreserved no "
    "key, so another transaction may have committed over this one's\nkeys since. A watched key published over "
    "refuses the commit, and at 'snapshot'\nand above the first of two transactions that wrote one key to commit "
    "wins:\nthe second is refused with WriteConflictError (at the serializable levels a\ncommit over a key it read "
    "or a window it scanned refuses it too). A refusal\npublishes nothing and leaves each one staged, so the group "
    "stays staged rather\nthan finished and can still be unwound.\n\nRaises:\n  StateError: If the transaction "
    "was not staged first.\n  ConflictError: If a watched key was published over while the group sat\n    staged, "
    "or at 'snapshot' and above another transaction committed first over\n    a key this one wrote "
    "(WriteConflictError), read or scanned.\n";
char const doc_rollback[] =
    "rollback()\n\nPull staged changes back out of the stores, leaving them as they were.\n\nValid only after "
    "stage() and before commit(). Since nothing staged was ever\nvisible, no reader can have observed what this "
    "undoes.\n\nRaises:\n  StateError: If the transaction was not staged.\n";
char const doc_reset[] =
    "reset()\n\nDiscard everything pending and start the transaction over.\n\nUnlike rollback, valid at any point "
    "before the transaction finishes, staged or not.\nThis is what a retry loop calls after catching "
    "ConflictError.\n";

transaction_object_t* group_of(PyObject* self) noexcept { return reinterpret_cast<transaction_object_t*>(self); }

std::uint8_t state_now(transaction_object_t const* group) noexcept {
    return group->state.load(std::memory_order_relaxed);
}
void set_state(transaction_object_t* group, group_state_t state) noexcept {
    group->state.store(state, std::memory_order_relaxed);
}

// Attached for the whole loop when any participant holds Python objects.
value_mode_t group_mode(transaction_object_t const* group) noexcept {
    for (participant_t const& part : group->parts)
        if (part.mode == objects_k) return objects_k;
    return scalars_k;
}

// Counts the group in on every participant's ledger for its lifetime; leaving the last of
// these outermost brackets, the thread releases what the group's slots dropped, attached and
// with no lock held.
class ledgers_counted_t {
  public:
    explicit ledgers_counted_t(transaction_object_t* group) noexcept : group_(group) {
        for (participant_t& part : group_->parts) part.releases->lock_shared();
    }
    ~ledgers_counted_t() {
        for (participant_t& part : group_->parts) part.releases->unlock_shared();
    }
    ledgers_counted_t(ledgers_counted_t const&) = delete;
    ledgers_counted_t& operator=(ledgers_counted_t const&) = delete;

  private:
    transaction_object_t* group_;
};

// `body` under the group lock, with the thread as group_mode says, or attached when the lock
// is free (run_briefly_over_values: the bodies call no Python and make or drop no object).
template <typename body_type_>
void under_group_lock(transaction_object_t* group, body_type_&& body) noexcept {
    run_briefly_over_values(group_mode(group), group->lock, std::forward<body_type_>(body));
}

// A finished group lets its views go, under the lock: they hold the group, so keeping them
// would make every finished group a cycle left for the collector. begin() refuses a finished
// group, so nothing asks for them again. The caller releases them after the lock.
PyObject* views_let_go_if_finished(transaction_object_t* group) noexcept {
    return state_now(group) == finished_k ? std::exchange(group->views, nullptr) : nullptr;
}

// Every participant reset; statuses ignored (a reset cannot fail). Under the lock.
void reset_every_participant(transaction_object_t* group) noexcept {
    for (participant_t& part : group->parts) (void)part.table->transaction_reset(*part.releases, part.transaction);
    group->damage = success_k;
}

// Brings the snapshot-level participants to one cut (see the head of this file) when there
// are two or more; right after they opened or were reset. The first failure is answered,
// though none is expected: every hold taken is let go either way.
status_t cut_snapshots(transaction_object_t* group) noexcept {
    if (group->parts.size() < 2) return success_k;
    std::size_t cut = 0;
    for (participant_t const& part : group->parts)
        if (part.table->transaction_hold_cut) ++cut;
    if (cut < 2) return success_k;
    status_t status = success_k;
    for (participant_t& part : group->parts)
        if (part.table->transaction_hold_cut)
            status = first_failure(status, part.table->transaction_hold_cut(part.transaction));
    for (participant_t& part : group->parts)
        if (part.table->transaction_take_cut)
            status = first_failure(status, part.table->transaction_take_cut(part.transaction));
    return status;
}

// Stages every participant in canonical order; at a refusal the ones staged before it are
// rolled back, last first, and a failing rollback marks the group damaged. Under the lock,
// with the group open.
status_t stage_every_participant(transaction_object_t* group) noexcept {
    if (failed(group->damage)) return group->damage;
    std::size_t const count = group->parts.size();
    for (std::size_t i = 0; i != count; ++i) {
        participant_t& part = group->parts[i];
        status_t const status = part.table->transaction_stage(*part.releases, part.transaction);
        if (succeeded(status)) continue;
        for (std::size_t j = i; j-- > 0;) {
            participant_t& earlier = group->parts[j];
            status_t const undone = earlier.table->transaction_rollback(*earlier.releases, earlier.transaction);
            if (failed(undone) && succeeded(group->damage)) group->damage = undone;
        }
        return status;
    }
    set_state(group, staged_k);
    return success_k;
}

// Prepares every participant in canonical order, then publishes them all in reverse. A
// refusal abandons the holds taken (last first) and publishes nothing. A lone participant
// commits in one slot call, which leaves it staged when it refuses. Under the lock, with the
// group staged.
status_t commit_every_participant(transaction_object_t* group) noexcept {
    if (failed(group->damage)) return group->damage;
    std::size_t const count = group->parts.size();
    if (count == 1) {
        // Nothing to publish all or none of: the two steps in one slot call.
        participant_t& part = group->parts[0];
        status_t const status = part.table->transaction_commit(*part.releases, part.transaction);
        if (succeeded(status)) set_state(group, finished_k);
        return status;
    }
    for (std::size_t i = 0; i != count; ++i) {
        participant_t& part = group->parts[i];
        status_t const status = part.table->transaction_prepare_commit(part.transaction);
        if (succeeded(status)) continue;
        for (std::size_t j = i; j-- > 0;) group->parts[j].table->transaction_abandon_commit(group->parts[j].transaction);
        return status;
    }
    status_t outcome = success_k;
    for (std::size_t i = count; i-- > 0;) {
        participant_t& part = group->parts[i];
        outcome = first_failure(outcome, part.table->transaction_publish(*part.releases, part.transaction));
    }
    set_state(group, finished_k);
    return outcome;
}

// A finished group's store transactions end now rather than at collection, so their
// snapshot leases stop holding the containers back. Attached, no group lock held; only the
// thread that finished the group calls this, and no operation touches a finished group's
// boxes.
void destroy_finished(transaction_object_t* group) noexcept {
    for (participant_t& part : group->parts) part.destroy();
}

// Resets every participant and finishes the group, unless it has finished already. True
// when this call finished it. Under the lock.
bool finish_with_reset(transaction_object_t* group) noexcept {
    if (state_now(group) == finished_k) return false;
    reset_every_participant(group);
    set_state(group, finished_k);
    return true;
}

PyObject* raise_state(module_state_t const* state, char const* message) noexcept {
    PyErr_SetString(state->state_error, message);
    return nullptr;
}

// The group's outcome after the lock: StateError for a refused state, else the status.
PyObject* none_or_raise(module_state_t const* state, bool refused, char const* message, status_t status) noexcept {
    if (refused) return raise_state(state, message);
    if (raise_failure(state, status, nullptr) < 0) return nullptr;
    Py_RETURN_NONE;
}

// Under the group lock, attached (it takes a reference), since a finishing group drops its views.
PyObject* Transaction_begin(PyObject* self, PyObject*) noexcept {
    transaction_object_t* group = group_of(self);
    module_state_t* state = group->module;
    if (!usable_after_fork(group)) return raise_used_at_fork(state, group_used_at_fork_k);
    bool finished = false;
    PyObject* views = nullptr;
    run_briefly_over_values(objects_k, group->lock, [&]() noexcept {
        if (state_now(group) == finished_k)
            finished = true;
        else if (group->views)
            views = Py_NewRef(group->views);
    });
    if (finished) return raise_state(state, "this transaction has already finished");
    if (!views) return raise_state(state, "this transaction has been collected");
    return views;
}

// One group operation: the ledgers counted around the group lock; under it, `body` (a status)
// when the state is one `accepts`, else the StateError `refusal`; a group the body finished
// has its store transactions ended and its views let go once the lock is gone.
template <typename accepts_type_, typename body_type_>
PyObject* group_operation(PyObject* self, char const* refusal, accepts_type_&& accepts, body_type_&& body) noexcept {
    transaction_object_t* group = group_of(self);
    module_state_t* state = group->module;
    if (!usable_after_fork(group)) return raise_used_at_fork(state, group_used_at_fork_k);
    bool refused = false;
    bool finished_now = false;
    status_t status = success_k;
    PyObject* views = nullptr;
    {
        ledgers_counted_t counted(group);
        under_group_lock(group, [&]() noexcept {
            if (!accepts(state_now(group))) {
                refused = true;
                return;
            }
            status = body(group);
            finished_now = state_now(group) == finished_k;
            views = views_let_go_if_finished(group);
        });
        if (finished_now) destroy_finished(group);
    }
    Py_XDECREF(views);
    return none_or_raise(state, refused, refusal, status);
}

PyObject* Transaction_stage(PyObject* self, PyObject*) noexcept {
    return group_operation(
        self, "stage() requires an open transaction", [](std::uint8_t now) noexcept { return now == open_k; },
        &stage_every_participant);
}

PyObject* Transaction_commit(PyObject* self, PyObject*) noexcept {
    return group_operation(
        self, "commit() requires a staged transaction", [](std::uint8_t now) noexcept { return now == staged_k; },
        &commit_every_participant);
}

// Every participant is tried; the first failure is reported and marks the group damaged.
PyObject* Transaction_rollback(PyObject* self, PyObject*) noexcept {
    return group_operation(
        self, "rollback() requires a staged transaction", [](std::uint8_t now) noexcept { return now == staged_k; },
        [](transaction_object_t* group) noexcept {
            status_t status = success_k;
            for (participant_t& part : group->parts)
                status = first_failure(status, part.table->transaction_rollback(*part.releases, part.transaction));
            if (failed(status) && succeeded(group->damage)) group->damage = status;
            set_state(group, open_k);
            return status;
        });
}

PyObject* Transaction_reset(PyObject* self, PyObject*) noexcept {
    return group_operation(
        self, "reset() requires a transaction that has not finished",
        [](std::uint8_t now) noexcept { return now != finished_k; },
        [](transaction_object_t* group) noexcept {
            reset_every_participant(group);
            set_state(group, open_k);
            return cut_snapshots(group);
        });
}

PyObject* Transaction_enter(PyObject* self, PyObject* unused) noexcept { return Transaction_begin(self, unused); }

// An exception in the body: every participant reset, the group finished, False. A clean
// body: stage (when open) and commit under one hold of the group lock; a refusal of either
// resets every participant and finishes the group before it is raised (nothing was
// published), so the block leaves nothing staged behind.
PyObject* Transaction_exit(PyObject* self, PyObject* const* args, Py_ssize_t count) noexcept {
    transaction_object_t* group = group_of(self);
    module_state_t* state = group->module;
    if (!usable_after_fork(group)) return raise_used_at_fork(state, group_used_at_fork_k);
    bool const clean = count == 0 || args[0] == Py_None;
    bool already_finished = false;
    bool finished_now = false;
    status_t status = success_k;
    PyObject* views = nullptr;
    {
        ledgers_counted_t counted(group);
        under_group_lock(group, [&]() noexcept {
            if (!clean) {
                finished_now = finish_with_reset(group);
                views = views_let_go_if_finished(group);
                return;
            }
            std::uint8_t const entry = state_now(group);
            if (entry == finished_k) {
                already_finished = true;
                return;
            }
            if (entry == open_k) status = stage_every_participant(group);
            if (succeeded(status)) status = commit_every_participant(group);
            if (failed(status) && state_now(group) != finished_k) (void)finish_with_reset(group);
            finished_now = true;
            views = views_let_go_if_finished(group);
        });
        if (finished_now) destroy_finished(group);
    }
    Py_XDECREF(views);
    if (already_finished) return raise_state(state, "this transaction has already finished");
    if (raise_for(state, status, nullptr) < 0) return nullptr;
    Py_RETURN_FALSE;
}

// ---- Collector and lifetime ----------------------------------------------------------------

// The store transactions end, or, in a forked child that found the group in use at the fork,
// are left where they lie: ending one would wait for the locks of a thread that is gone.
void end_participants(transaction_object_t* group) noexcept {
    bool const usable = usable_after_fork(group);
    for (participant_t& part : group->parts) {
        if (!usable) part.transaction = nullptr;
        part.destroy();
    }
}

// What the store transactions buffer is visited here; their staged versions live in the
// stores and are visited by the containers' own traverse, so each reference is visited once.
// Boxes of scalar participants hold no object and may be in use by a detached thread.
int Transaction_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    transaction_object_t* group = group_of(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(group->containers);
    Py_VISIT(group->views);
    if (!usable_after_fork(group)) return 0;
    for (participant_t& part : group->parts) {
        if (part.mode != objects_k || !part.transaction || !part.table->transaction_visit_values) continue;
        if (int const outcome = part.table->transaction_visit_values(part.transaction, visit, arg)) return outcome;
    }
    return 0;
}

// The store transactions go first, while their containers are still held.
int Transaction_clear(PyObject* self) noexcept {
    transaction_object_t* group = group_of(self);
    end_participants(group);
    Py_CLEAR(group->views);
    Py_CLEAR(group->containers);
    return 0;
}

void Transaction_dealloc(PyObject* self) noexcept {
    transaction_object_t* group = group_of(self);
    PyObject_GC_UnTrack(self);
    end_participants(group);
    group->parts.~participants_t();
    group->lock.~cas_lock_t();
    Py_CLEAR(group->views);
    Py_CLEAR(group->containers);
    free_and_release_type(self);
}

PyMethodDef transaction_methods[] = {
    {"begin", method(&Transaction_begin), METH_NOARGS, doc_begin},
    {"stage", method(&Transaction_stage), METH_NOARGS, doc_stage},
    {"commit", method(&Transaction_commit), METH_NOARGS, doc_commit},
    {"rollback", method(&Transaction_rollback), METH_NOARGS, doc_rollback},
    {"reset", method(&Transaction_reset), METH_NOARGS, doc_reset},
    {"__enter__", method(&Transaction_enter), METH_NOARGS, nullptr},
    {"__exit__", method(&Transaction_exit), METH_FASTCALL, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot transaction_slots[] = {
    {Py_tp_dealloc, slot(&Transaction_dealloc)}, {Py_tp_traverse, slot(&Transaction_traverse)},
    {Py_tp_clear, slot(&Transaction_clear)},     {Py_tp_methods, transaction_methods},
    {Py_tp_doc, const_cast<char*>(doc_Transaction)}, {0, nullptr},
};

constexpr unsigned group_flags_k =
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION;

// ---- Creation --------------------------------------------------------------------------------

// Each argument a container of this module, none twice; argument j's tests come before
// argument j+1's.
bool arguments_accepted(module_state_t const* state, PyObject* const* items, std::size_t count) noexcept {
    for (std::size_t j = 0; j != count; ++j) {
        PyObject* candidate = items[j];
        if (!is_container(state, candidate)) {
            PyErr_Format(PyExc_TypeError, "transaction() takes a Brivantile container, not %s",
                         Py_TYPE(candidate)->tp_name);
            return false;
        }
        for (std::size_t i = 0; i != j; ++i) {
            if (items[i] != candidate) continue;
            PyErr_SetString(PyExc_ValueError, "transaction() cannot take the same container twice");
            return false;
        }
    }
    return true;
}

container_object_t* container_at(PyObject* const* items, std::size_t position) noexcept {
    return reinterpret_cast<container_object_t*>(items[position]);
}

// The Transaction's participants opened in canonical order, brought to one cut, and its views
// made; false with an exception (the caller releases the half-made group).
bool open_participants(module_state_t* state, transaction_object_t* group, PyObject* const* items,
                       std::size_t const* order, std::size_t count) noexcept {
    if (failed(group->parts.reserve(count))) {
        (void)raise_for(state, out_of_memory_heap_k, nullptr);
        return false;
    }
    for (std::size_t i = 0; i != count; ++i) {
        container_object_t* container = container_at(items, order[i]);
        expected<void*> box = container->store_ops->transaction_make(container->store);
        if (!box) {
            (void)raise_for(state, box.status(), nullptr);
            return false;
        }
        group->parts.push_back(
            participant_t(container->store_ops, *box, container->ops, &container->releases, container->mode));
    }
    if (status_t const cut = cut_snapshots(group); failed(cut)) {
        (void)raise_for(state, cut, nullptr);
        return false;
    }
    PyObject* views = PyTuple_New(static_cast<Py_ssize_t>(count));
    if (!views) return false;
    for (std::size_t i = 0; i != count; ++i) {
        view_object_t* view = PyObject_GC_New(view_object_t, state->view_type);
        if (!view) {
            Py_DECREF(views);
            return false;
        }
        view->owner = Py_NewRef(reinterpret_cast<PyObject*>(group));
        view->index = i;
        PyObject_GC_Track(view);
        PyTuple_SET_ITEM(views, static_cast<Py_ssize_t>(order[i]), reinterpret_cast<PyObject*>(view));
    }
    group->views = views;
    return true;
}

} // namespace

// Usable when no thread held the group's lock at the fork (a probe of a free lock leaves it
// free) and every container it holds is usable.
bool settle_after_fork(transaction_object_t* group) noexcept {
    return group->fork_check.settle([group]() noexcept {
        if (!group->lock.try_lock()) return true;
        group->lock.unlock();
        PyObject* const held = group->containers;
        if (!held) return false;  // cleared by the collector: its store transactions are gone
        if (!PyTuple_Check(held)) return !usable_after_fork(reinterpret_cast<container_object_t*>(held));
        for (Py_ssize_t i = 0; i != PyTuple_GET_SIZE(held); ++i)
            if (!usable_after_fork(reinterpret_cast<container_object_t*>(PyTuple_GET_ITEM(held, i)))) return true;
        return false;
    });
}

PyObject* make_transaction(module_state_t* state, PyObject* const* items, std::size_t count, PyObject* holder) noexcept {
    if (!arguments_accepted(state, items, count)) return nullptr;
    for (std::size_t i = 0; i != count; ++i)
        if (!usable_after_fork(container_at(items, i))) return raise_used_at_fork(state, "container");
    // The arguments' canonical order: on the stack for the usual few, so opening a group
    // allocates nothing for it.
    std::size_t few[8];
    basic_vector<std::size_t> many;
    std::size_t* order = few;
    if (count > std::size(few)) {
        if (failed(many.reserve(count))) {
            (void)raise_for(state, out_of_memory_heap_k, nullptr);
            return nullptr;
        }
        for (std::size_t i = 0; i != count; ++i) many.push_back(assume_reserved_t{}, std::size_t{i});
        order = many.data();
    } else {
        for (std::size_t i = 0; i != count; ++i) few[i] = i;
    }
    std::sort(order, order + count, [items](std::size_t a, std::size_t b) noexcept {
        return container_at(items, a)->ordinal < container_at(items, b)->ordinal;
    });
    transaction_object_t* group = PyObject_GC_New(transaction_object_t, state->transaction_type);
    if (!group) return nullptr;
    group->module = state;
    group->containers = Py_NewRef(holder);
    group->views = nullptr;
    ::new (&group->lock) cas_lock_t();
    ::new (&group->parts) participants_t();
    ::new (&group->state) std::atomic<std::uint8_t>(open_k);
    ::new (&group->fork_check) fork_check_t();
    group->damage = success_k;
    PyObject* self = reinterpret_cast<PyObject*>(group);
    if (!open_participants(state, group, items, order, count)) {
        Py_DECREF(self);
        return nullptr;
    }
    PyObject_GC_Track(self);
    return self;
}

PyObject* module_transaction(PyObject* module, PyObject* const* args, Py_ssize_t count) noexcept {
    module_state_t* state = state_of(module);
    if (!state) return nullptr;
    if (count < 1) {
        PyErr_SetString(PyExc_TypeError, "transaction() needs at least one store");
        return nullptr;
    }
    std::size_t const items = static_cast<std::size_t>(count);
    // One container holds itself: no tuple is made for it.
    if (count == 1) return make_transaction(state, args, items, args[0]);
    PyObject* containers = PyTuple_New(count);
    if (!containers) return nullptr;
    for (Py_ssize_t i = 0; i != count; ++i) PyTuple_SET_ITEM(containers, i, Py_NewRef(args[i]));
    PyObject* made = make_transaction(state, args, items, containers);
    Py_DECREF(containers);
    return made;
}

PyObject* container_transaction(PyObject* self, PyObject*) noexcept {
    module_state_t* state = state_of_type(self);
    if (!state) return nullptr;
    return make_transaction(state, &self, 1, self);
}

char const doc_transaction[] =
    "transaction(*stores)\n\nOpen one transaction spanning every given store.\n\nUsed as a context manager, the "
    "block either makes every change visible or none\nof them. Stores may mix maps and sets, ordered and unordered, "
    "and may use\ndifferent key types and isolation levels.\n\nArgs:\n  *stores: One or more SortedMap, SortedSet, "
    "HashMap or HashSet, each at\n    most once. A store's own transaction() is this with one argument.\n\n"
    "Returns:\n  Transaction: Whose participants arrive in the order the stores were given.\n\nRaises:\n  "
    "TypeError: If no store was given, or one is not a store.\n  ValueError: If the same store is given twice.\n";

PyMethodDef transaction_definition = {"transaction", method(&container_transaction), METH_NOARGS,
                                      "Open a transaction over this store alone."};

PyType_Spec transaction_spec = {"brivantile.Transaction", sizeof(transaction_object_t), 0, group_flags_k,
                                transaction_slots};

} // namespace tolvenmark::brivantile::py

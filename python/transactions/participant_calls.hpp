#pragma once
// What every Participant operation does around its one slot call: find the participant
// behind the view, and run the call under the group lock with the thread as the container's
// mode says.

#include <Python.h>

#include <cstdint>

#include "containers/container.hpp"
#include "transactions/transactions.hpp"
#include "values/interpreter.hpp"

namespace tolvenmark::brivantile::py {

inline view_object_t* view_of(PyObject* self) noexcept { return reinterpret_cast<view_object_t*>(self); }

inline transaction_object_t* owner_of(view_object_t const* view) noexcept {
    return reinterpret_cast<transaction_object_t*>(view->owner);
}

// The participant behind the view, or null with StateError once the collector cleared it.
inline participant_t* part_of_or_raise(module_state_t const* state, view_object_t* view) noexcept {
    if (!view->owner) {
        PyErr_SetString(state->state_error, "this view's transaction has been collected");
        return nullptr;
    }
    return &owner_of(view)->parts[view->index];
}

enum class access_t : bool { reads_k, writes_k };

// How long a call may keep the group lock: a point call (one key) takes a free lock attached
// and runs attached (run_briefly_over_values); a walk or a batch keeps the mode's bracket, so
// a scalar one never holds up the collector's pauses.
enum class reach_t : bool { point_k, walk_k };

// `op(participant)` (a status) under the group lock, with the thread as the participant's
// own mode says (a point call on a free lock: attached). A finished group raises StateError;
// a staged one refuses writes with operation_not_permitted_k, on every sharing (a
// partitioned store would buffer them). False with an exception only for those refusals; the
// op's status is the caller's to raise.
template <reach_t reach_ = reach_t::point_k, typename operation_type_>
inline bool run_over_participant(module_state_t const* state, view_object_t* view, access_t access, status_t& status,
                                 operation_type_&& op) noexcept {
    participant_t* part = part_of_or_raise(state, view);
    if (!part) return false;
    transaction_object_t* group = owner_of(view);
    if (!usable_after_fork(group)) {
        raise_used_at_fork(state, group_used_at_fork_k);
        return false;
    }
    bool finished = false;
    auto under_lock = [&]() noexcept {
        std::uint8_t const now = group->state.load(std::memory_order_relaxed);
        if (now == finished_k) {
            finished = true;
        } else if (access == access_t::writes_k && now == staged_k) {
            status = operation_not_permitted_k;
        } else {
            status = op(*part);
        }
    };
    part->releases->lock_shared();
    if constexpr (reach_ == reach_t::point_k)
        run_briefly_over_values(part->mode, group->lock, under_lock);
    else
        run_over_values(part->mode, group->lock, under_lock);
    part->releases->unlock_shared();
    if (finished) {
        PyErr_SetString(state->state_error, "this transaction is no longer active");
        return false;
    }
    return true;
}

// The common start: the module state and the participant (or its StateError). The state
// comes from the owner while there is one, without a lookup by type.
inline participant_t* participant_of(PyObject* self, module_state_t*& state) noexcept {
    view_object_t* view = view_of(self);
    if (view->owner) {
        state = owner_of(view)->module;
        return &owner_of(view)->parts[view->index];
    }
    state = state_of_type(self);
    if (!state) return nullptr;
    return part_of_or_raise(state, view);
}

// A Participant's scan(start=None, stop=None, *, limit=None) and del p[a:b]
// (participant_windows.cpp); the slice is known to be one, the container ordered.
PyObject* View_scan(PyObject* self, PyObject* const* args, Py_ssize_t count, PyObject* keywords) noexcept;
int view_delete_slice(PyObject* self, PyObject* slice) noexcept;
extern char const doc_View_scan[];

} // namespace tolvenmark::brivantile::py

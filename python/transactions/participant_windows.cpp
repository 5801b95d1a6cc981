// Windows of keys through a Participant of a sorted container: scan copies one out in key
// order, del p[a:b] erases one inside the transaction. Bounds are converted before the group
// lock; the window is read in one slot call under it, and the list is built after it, so no
// Python object is made while a store lock is held.

#include <algorithm>
#include <cstddef>
#include <limits>

#include "containers/windows.hpp"
#include "module/arguments.hpp"
#include "transactions/participant_calls.hpp"
#include "values/conversion.hpp"

namespace tolvenmark::brivantile::py {

char const doc_View_scan[] =
    "scan(start=None, stop=None, *, limit=None)\n\nList of (key, value) pairs in key order over [start, stop), or "
    "of members for a set.\n\nSees this transaction's own staged writes, and otherwise the state as of when it\n"
    "opened. Materialized in one span rather than lazily, because a walk records the\nwindow it read and nothing "
    "else may run inside that record.\n\nUnder 'serializable' or stricter, a key another transaction commits into "
    "that\nwindow makes this transaction's commit raise PhantomConflictError, rather than\nlet a repeat of the walk "
    "answer differently.\n\nRaises:\n  TypeError: If a bound is not of this store's key type, or this participant "
    "is unordered.\n  ValueError: If limit is negative.\n  StateError: If the transaction has already finished.\n";

namespace {

constexpr std::size_t first_room_k = 1024;

// The copies as a list: (key, value) tuples for a map, members for a set.
PyObject* list_of(basic_vector<entry_t> const& window, bool associative) noexcept {
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(window.size()));
    if (!list) return nullptr;
    Py_ssize_t at = 0;
    for (entry_t const& entry : window) {
        PyObject* item = associative ? pair_to_python(entry.key, entry.mapped) : key_to_python(entry.key);
        if (!item) {
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SET_ITEM(list, at++, item);
    }
    return list;
}

} // namespace

PyObject* View_scan(PyObject* self, PyObject* const* args, Py_ssize_t count, PyObject* keywords) noexcept {
    module_state_t* state = nullptr;
    participant_t* part = participant_of(self, state);
    if (!part) return nullptr;
    if (!part->table->is_ordered) {
        PyErr_SetString(PyExc_TypeError, "this participant has no ordering, so it cannot be scanned");
        return nullptr;
    }
    PyObject* start = nullptr;
    PyObject* stop = nullptr;
    Py_ssize_t limit = -1;
    if (!window_from_python("scan", args, PyVectorcall_NARGS(count), keywords, start, stop, limit)) return nullptr;
    window_bounds_t bounds;
    if (!bounds.convert(start, stop, part->ops)) return nullptr;
    std::size_t const wanted = limit >= 0 ? static_cast<std::size_t>(limit) : std::numeric_limits<std::size_t>::max();
    // Destroyed attached and outside every lock, on every way out.
    basic_vector<entry_t> window;
    // Room for the first thousand entries at once: each growth moves every entry made so far,
    // over a tenth of the scan of a thousand keys. Only asked for: without it the window
    // grows as it goes.
    (void)window.reserve(std::min(wanted, first_room_k));
    status_t status = success_k;
    if (!run_over_participant<reach_t::walk_k>(
            state, view_of(self), access_t::reads_k, status, [&](participant_t& p) noexcept {
            return p.table->transaction_scan(*p.releases, p.transaction, bounds.lower_or_null(),
                                             bounds.upper_or_null(), wanted, window);
        }))
        return nullptr;
    if (raise_for(state, status, nullptr) < 0) return nullptr;
    return list_of(window, part->table->is_associative);
}

int view_delete_slice(PyObject* self, PyObject* slice) noexcept {
    module_state_t* state = nullptr;
    participant_t* part = participant_of(self, state);
    if (!part) return -1;
    window_bounds_t bounds;
    if (!bounds.convert_slice(slice, part->ops)) return -1;
    status_t status = success_k;
    if (!run_over_participant<reach_t::walk_k>(
            state, view_of(self), access_t::writes_k, status, [&](participant_t& p) noexcept {
            return p.table->transaction_erase_range(*p.releases, p.transaction, bounds.lower_or_null(),
                                                    bounds.upper_or_null());
        }))
        return -1;
    return raise_for(state, status, nullptr);
}

} // namespace tolvenmark::brivantile::py

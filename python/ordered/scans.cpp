// scan(start=None, stop=None, *, limit=None) of the sorted containers: the window [start, stop)
// as a list. The store's walk is pulled run by run, each run read under one hold of the
// store's shared lock(s) and turned into Python objects after it is released; the next run
// goes on past the last key of the one before. No lock or snapshot spans the list, so under
// concurrent writes it is not an atomic read of the window: a key present throughout is
// delivered once and in order, a write made meanwhile may or may not be seen.

#include <cstddef>

#include "containers/container.hpp"
#include "containers/windows.hpp"
#include "ordered/cursors.hpp"
#include "ordered/ordered_methods.hpp"
#include "stores/walk_batch.hpp"

namespace tolvenmark::brivantile::py {

namespace {

// The elements made so far, owned, in order: the list is made once at the end with its final
// length, so no growing list is copied on the way (nor its old arrays left to be reclaimed).
class elements_t {
  public:
    elements_t() noexcept = default;
    elements_t(elements_t const&) = delete;
    elements_t& operator=(elements_t const&) = delete;
    ~elements_t() {
        for (Py_ssize_t i = 0; i < count_; ++i) Py_DECREF(items_[i]);
        PyMem_Free(items_);
    }

    // Room for `more` elements past those made; false with MemoryError when there is none.
    bool reserve(Py_ssize_t more) noexcept {
        if (room_ - count_ >= more) return true;
        Py_ssize_t room = room_ ? room_ : 64;
        while (room - count_ < more) room *= 2;
        auto* items = static_cast<PyObject**>(PyMem_Realloc(items_, static_cast<std::size_t>(room) * sizeof(PyObject*)));
        if (!items) {
            PyErr_NoMemory();
            return false;
        }
        items_ = items;
        room_ = room;
        return true;
    }

    // Takes `element` (null: its conversion failed, with an exception) into reserved room.
    bool add(PyObject* element) noexcept {
        if (!element) return false;
        items_[count_++] = element;
        return true;
    }

    // The list of the elements, which it takes; null with an exception, the elements kept.
    PyObject* into_list() noexcept {
        PyObject* list = PyList_New(count_);
        if (!list) return nullptr;
        for (Py_ssize_t i = 0; i < count_; ++i) PyList_SET_ITEM(list, i, items_[i]);
        count_ = 0;
        return list;
    }

  private:
    PyObject** items_ = nullptr;
    Py_ssize_t count_ = 0;
    Py_ssize_t room_ = 0;
};

// Up to `limit` elements (negative: all) of `walk`, read through the container's cursor_next
// slot, appended to `window` (keys for a set, pairs for a map). The walk belongs to this call
// alone, so it needs no cursor lock; each run is read whole, since the whole window is wanted,
// and handed out entire: read under one hold, it is consistent by itself, whatever was
// written after it.
bool gather(module_state_t* state, container_object_t const& container, walk_batch_t& walk, elements_t& window,
            cursor_yields_t yields, Py_ssize_t limit) noexcept {
    store_ops_t const& table = *container.store_ops;
    bool const values = yields != keys_k;
    // Copying an object value takes a reference, so an object map reads attached.
    value_mode_t const mode = values ? container.mode : scalars_k;
    Py_ssize_t remaining = limit;
    while (remaining != 0) {
        // A run cut at one element (by an element never read ahead) keeps its own ramp.
        if (walk.run != 1) {
            Py_ssize_t const wanted = remaining > 0 && remaining < walk_batch_t::scan_run_k
                                          ? remaining
                                          : Py_ssize_t{walk_batch_t::scan_run_k};
            walk.run = static_cast<std::uint32_t>(wanted);
        }
        // Declared before the read so that they die attached, after the lock is released.
        key_variant_t key;
        value_variant_t value;
        expected<bool> const stepped = run_over_values(
            mode, [&]() noexcept { return table.cursor_next(&walk, key, values ? &value : nullptr); });
        if (!stepped) {
            (void)raise_for(state, stepped.status(), nullptr);
            return false;
        }
        if (!*stepped) return true;
        if (!window.reserve(static_cast<Py_ssize_t>(walk.count - walk.head) + 1)) return false;
        if (!window.add(element_to_python(yields, key, value))) return false;
        if (remaining > 0) --remaining;
        // The rest of the run, straight from the walk's arrays (keys and scalar values only).
        std::uint32_t end = walk.count;
        if (remaining >= 0 && static_cast<Py_ssize_t>(end - walk.head) > remaining)
            end = walk.head + static_cast<std::uint32_t>(remaining);
        for (; walk.head < end; ++walk.head) {
            // A walk over the keys alone leaves its values empty, and reads none of them.
            if (!window.add(element_to_python(yields, walk.keys[walk.head], walk.values[walk.head]))) return false;
            if (remaining > 0) --remaining;
        }
        // Whatever was read and not handed out is left for nobody: the walk ends here.
    }
    return true;
}

PyObject* container_scan(PyObject* self, PyObject* const* args, Py_ssize_t count, PyObject* keywords,
                         cursor_yields_t yields) noexcept {
    module_state_t* state = state_of_type(self);
    if (!state) return nullptr;
    container_object_t* container = built_container(self);
    if (!container) return nullptr;
    PyObject* start = nullptr;
    PyObject* stop = nullptr;
    Py_ssize_t limit = -1;
    if (!window_from_python("scan", args, count, keywords, start, stop, limit)) return nullptr;
    window_bounds_t bounds;
    if (!bounds.convert(start, stop, container->ops)) return nullptr;
    // Nothing to hand out: no walk to open.
    if (limit == 0) return PyList_New(0);
    store_ops_t const& table = *container->store_ops;
    // Attached: the walk's block comes from the object allocator.
    expected<void*> opened = table.cursor_make(container->store, bounds.lower_or_null(), bounds.upper_or_null(),
                                                /*seed_now=*/false);
    if (!opened) {
        (void)raise_for(state, opened.status(), nullptr);
        return nullptr;
    }
    elements_t window;
    bool const gathered = gather(state, *container, *static_cast<walk_batch_t*>(*opened), window, yields, limit);
    table.cursor_destroy(container->releases, *opened);
    return gathered ? window.into_list() : nullptr;
}

} // namespace

PyObject* Set_scan(PyObject* self, PyObject* const* args, Py_ssize_t count, PyObject* keywords) noexcept {
    return container_scan(self, args, PyVectorcall_NARGS(count), keywords, keys_k);
}

PyObject* Map_scan(PyObject* self, PyObject* const* args, Py_ssize_t count, PyObject* keywords) noexcept {
    return container_scan(self, args, PyVectorcall_NARGS(count), keywords, items_k);
}

} // namespace tolvenmark::brivantile::py

#pragma once
// The per-container ledger that defers the release of Python references while store calls
// on the container are under way, so that no finaliser ever runs under a store lock.
//
// Every store slot that can destroy a stored value brackets its work with a
// `shared_lock<releases_t>` (count in first, count out last, after every store lock is gone).
// A value destroyed inside a bracket finds the ledger armed and is recorded; the call that
// counts out last releases everything recorded, in recording order.
//
// Recording must not fail under a store lock: a reference that cannot be recorded must
// still not be released there. So room is made before any lock is taken:
//   - counting a call in makes sure the list has a spare entry for every call in flight
//     (a point write drops at most one value); the guard is taken for that only when the
//     spare room has run out;
//   - a slot that drops every value under a lock (clear, destroying a store or a store
//     transaction) calls `make_room(n)` inside its bracket and before its store lock, and
//     fails with out_of_memory_heap_k, unchanged, when the room cannot be had. A range
//     erase does not: counting its window's objects would walk the whole store, so its
//     records grow under the lock (plain heap growth, no Python).
// If a call still drops more than it made room for and the list cannot grow, the reference
// is withheld: never released (a leak of that one object, counted by `withheld()`), rather
// than released under a lock.
//
// Pure C++: references are released through the hooks of references.hpp, so the ledger can
// be exercised (and raced under ThreadSanitizer) without an interpreter.

#include <atomic>
#include <cstdint>
#include <utility>

#include "brivantile/basic_vector.hpp"
#include "brivantile/shared.hpp"
#include "brivantile/spin_shared_mutex.hpp"
#include "references.hpp"

namespace tolvenmark::brivantile {

class releases_t {
  public:
    releases_t() noexcept = default;

    // The ledger of a container whose values can never be Python objects (a set, a scalar
    // map): nothing can ever be recorded in it, so calls are not counted at all, and the
    // threads calling the container share no counter.
    struct counts_nothing_t {
        explicit counts_nothing_t() = default;
    };
    explicit releases_t(counts_nothing_t) noexcept : counting_(false) {}
    releases_t(releases_t const&) = delete;
    releases_t& operator=(releases_t const&) = delete;

    // Whatever is still recorded (by a thread that saw a stale count) is released here. The
    // releases may record again (a finaliser dropping another value of this ledger), hence
    // the loop.
    ~releases_t() {
        while (pending_.load(std::memory_order_relaxed) != 0) drain_();
    }

    // Counts one call in, then keeps one spare entry per call in flight.
    void lock_shared() noexcept {
        if (!counting_) return;
        std::uint64_t calls = calls_in_flight_.fetch_add(1, std::memory_order_relaxed) + 1;
        if (room_.load(std::memory_order_relaxed) < calls) (void)make_room_(calls);
    }

    // Counts one call out; the last call out releases what was recorded. Acquire-release, so
    // the last call sees every record made by calls that counted out before it.
    void unlock_shared() noexcept {
        if (!counting_) return;
        if (calls_in_flight_.fetch_sub(1, std::memory_order_acq_rel) == 1) drain_();
    }

    // False for the ledger of a container that holds no object (counts_nothing_t).
    bool counts_calls() const noexcept { return counting_; }

    bool armed() const noexcept { return calls_in_flight_.load(std::memory_order_relaxed) != 0; }

    // Appends one reference, to be released by the last call out. out_of_memory_heap_k when
    // the list is full and cannot grow; the list is then unchanged.
    status_t record(PyObject* object) noexcept {
        unique_lock guard(guard_);
        if (status_t status = recorded_.push_back(std::move(object)); failed(status)) return status;
        publish_sizes_();
        return success_k;
    }

    // Room for `count` more records besides a spare entry for every call in flight; called
    // inside a bracket, before any store lock, by slots that may drop many values.
    status_t make_room(std::uint64_t count) noexcept {
        std::uint64_t calls = calls_in_flight_.load(std::memory_order_relaxed);
        if (count > basic_vector<PyObject*>::max_count_k - calls) return out_of_memory_heap_k;
        return make_room_(count + calls);
    }

    // Called by object_t::give_back when a reference can be neither recorded nor released.
    void withhold(PyObject*) noexcept { withheld_.fetch_add(1, std::memory_order_relaxed); }

    // Observers, for tests and diagnostics (relaxed: exact only when nothing runs).
    std::uint64_t calls_in_flight() const noexcept { return calls_in_flight_.load(std::memory_order_relaxed); }
    std::uint64_t pending() const noexcept { return pending_.load(std::memory_order_relaxed); }
    std::uint64_t room() const noexcept { return room_.load(std::memory_order_relaxed); }
    std::uint64_t withheld() const noexcept { return withheld_.load(std::memory_order_relaxed); }

  private:
    static constexpr std::uint64_t kept_capacity_k = 256;

    // With guard_ held: mirror the list's size and spare room for the lock-free checks.
    void publish_sizes_() noexcept {
        pending_.store(recorded_.size(), std::memory_order_relaxed);
        room_.store(recorded_.capacity() - recorded_.size(), std::memory_order_relaxed);
    }

    status_t make_room_(std::uint64_t spare) noexcept {
        unique_lock guard(guard_);
        if (spare > basic_vector<PyObject*>::max_count_k - recorded_.size()) return out_of_memory_heap_k;
        status_t status = recorded_.reserve(recorded_.size() + spare);
        publish_sizes_();
        return status;
    }

    void drain_() noexcept {
        if (pending_.load(std::memory_order_relaxed) == 0) return;  // nothing recorded: no guard
        basic_vector<PyObject*> releasing;
        {
            unique_lock guard(guard_);
            if (recorded_.empty()) return;
            std::uint64_t const promised = recorded_.capacity() - recorded_.size();
            releasing = std::move(recorded_);
            // Calls that counted in meanwhile were promised room in the storage just taken: a
            // spare entry each, and whatever a slot among them made room for.
            if (std::uint64_t calls = calls_in_flight_.load(std::memory_order_relaxed); calls != 0)
                (void)recorded_.reserve(larger_of(calls, promised));
            publish_sizes_();
        }
        // No lock of any kind is held from here: finalisers may call back into the container.
        for (PyObject* object : releasing) release_reference(object);
        releasing.clear();
        // Keep modest storage for the next burst instead of freeing and reallocating it; a
        // large one (after a clear) goes back to the heap.
        if (releasing.capacity() > kept_capacity_k) return;
        unique_lock guard(guard_);
        if (recorded_.empty() && recorded_.capacity() < releasing.capacity()) {
            recorded_ = std::move(releasing);
            publish_sizes_();
        }
    }

    bool counting_ = true;                     // false: a ledger of a container with no objects
    std::atomic<std::uint64_t> calls_in_flight_{0};
    spin_shared_mutex_t guard_;                // leaf lock over recorded_, only taken exclusively
    basic_vector<PyObject*> recorded_;         // released by the last call out, in this order
    std::atomic<std::uint64_t> pending_{0};    // recorded_.size(), written under guard_
    std::atomic<std::uint64_t> room_{0};       // recorded_ spare capacity, written under guard_
    std::atomic<std::uint64_t> withheld_{0};   // references neither recordable nor releasable
};

} // namespace tolvenmark::brivantile

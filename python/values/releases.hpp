#pragma once
// The per-container ledger that defers the release of Python references while store calls
// on the container are under way, so that no finaliser ever runs under a lock.
//
// Every store slot that can destroy a stored value brackets its work with a
// `shared_lock<releases_t>` (count in first, count out last, after every store lock is gone).
// A value destroyed while any call on the container is in flight finds the ledger armed and
// is recorded. Brackets nest: a transaction group counts in on each participant's ledger
// before its group lock and out after it, and the slots it calls under that lock count in and
// out again. An outer bracket is taken before, and left after, every lock its thread takes
// inside it, so a thread leaving its outermost bracket holds no lock of any kind: it then
// releases everything the ledger has recorded, in recording order, whatever other calls are
// in flight. So a dropped reference lives at most until the call that dropped it returns, and
// an object map under writers that never pause holds only its live values. A thread leaving
// an inner bracket may still hold a group lock and releases nothing: the records stay for its
// outer bracket on the same ledger, or, when it has none open (a group counting out of one
// participant's ledger after another), move to a list of the thread's own, released when it
// leaves its outermost bracket.
//
// A forked child inherits the ledger as the fork left it: counts of calls the parent's threads
// were making, which never count out there, and perhaps the guard held by one of them. Until
// the child's first use of the container finds the ledger idle (settle_after_fork: no call in
// flight, the guard free) and adopts it, no thread of the child counts a call in on it (the
// store's slots and a transaction's calls refuse a container not found usable since the fork
// before they count in), so nothing needs deferring: a value dropped there (one the call that
// forked had converted, before its next store call was refused) is released at once. That
// thread may also have forked in a release, run by a call or by the container's own end (its
// deallocation), and goes on with it in the child: the drain, and the ledger's destruction
// after it, take the guard only when it is free, and leave what a busy guard keeps.
//
// Recording must not fail under a store lock: a reference that cannot be recorded must
// still not be released there. So room is made before any lock is taken:
//   - counting a call in makes sure the list has a spare entry for every call in flight
//     (a point write drops at most one value); the guard is taken for that only when the
//     spare room has run out. A release takes records out and leaves the storage, so the
//     room made stays. Calls are counted in stripes, one cache line each, chosen by the
//     thread, so that readers of one container on many threads write no line in common;
//     each stripe keeps how many of its calls the room was last made for (it only grows),
//     and their sum is the room the list keeps spare;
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

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

#include "brivantile/basic_vector.hpp"
#include "brivantile/cache_line_stripes.hpp"
#include "brivantile/fork_generation.hpp"
#include "brivantile/shared.hpp"
#include "brivantile/spin_shared_mutex.hpp"
#include "values/references.hpp"

namespace tolvenmark::brivantile {

class releases_t;

// A scope around the releases of a thread leaving its outermost bracket, installed once by the
// layer that marks each store call's thread inside the stores it names (stores/
// thread_inside.hpp): the finalisers run stepped out of the marks of the call that is ending.
// None is installed where nothing marks calls.
struct release_scope_hooks_t {
    void const* (*step_out)() noexcept;          // answers what step_back_in restores
    void (*step_back_in)(void const*) noexcept;
};
inline std::atomic<release_scope_hooks_t const*> release_scope_hooks_{nullptr};

inline void install_release_scope_hooks(release_scope_hooks_t const* hooks) noexcept {
    release_scope_hooks_.store(hooks, std::memory_order_release);
}

namespace detail {

// This thread's brackets open over every counting ledger. The innermost few name their
// ledger, so that a bracket ending inside another one on the same ledger can leave the
// records where they are, for that outer one. Trivial, so reaching it costs no
// initialisation check.
struct release_brackets_t {
    static constexpr std::uint32_t named_k = 8;
    std::uint64_t open = 0;                  // named or not
    std::uint32_t named = 0;                 // entries in `ledgers`, in opening order
    bool handed = false;                     // handed_references_ may hold references
    releases_t const* ledgers[named_k] = {};
};
inline thread_local release_brackets_t release_brackets_;

// The references handed over by ledgers the thread counted out of while still inside an
// outer bracket; released when it leaves its outermost one. Plain pointers, not ledgers: a
// finaliser may free a container whose ledger handed them.
inline thread_local basic_vector<PyObject*> handed_references_;

} // namespace detail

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
    // the loop. The guard is taken as a drain takes it, so a forked child whose end of the
    // container goes on from a fork in one of its own finalisers never waits for a thread of
    // the parent. A guard busy there was held at the fork, and stays so: the list behind it
    // may be half-written (a record half-appended, the storage half-moved, records half-taken
    // onto that thread's stack), so the records and their storage are left where they lie,
    // neither released nor freed. Those objects then live on in the child (a leak of its
    // copy); a guess at the list could release one twice or free the storage twice.
    ~releases_t() {
        for (;;) {
            {
                drain_guard_t guard(*this);
                if (!guard) {
                    std::construct_at(&recorded_);  // forgets the list, never destroyed
                    return;
                }
                if (recorded_.empty()) return;
            }
            drain_();
        }
    }

    // Counts one call in, then keeps one spare entry per call in flight. A ledger that counts
    // nothing answers in every call of a scalar container: that test stays in the caller.
    [[gnu::always_inline]] void lock_shared() noexcept {
        if (counting_) count_in_();
    }
    [[gnu::always_inline]] void unlock_shared() noexcept {
        if (counting_) count_out_();
    }

    // False for the ledger of a container that holds no object (counts_nothing_t).
    bool counts_calls() const noexcept { return counting_; }

    // A thread inside a bracket always finds its own call counted.
    bool armed() const noexcept { return calls_in_flight() != 0; }

    // Whether a value dropped now is recorded rather than released: a call is in flight, and
    // the counts are this process's (in a forked child, once the ledger was adopted).
    bool defers() const noexcept { return armed() && counts_here(); }

    // Whether the calls counted here are this process's threads': always so but in a forked
    // child, until its first use of the container adopts the ledger.
    bool counts_here() const noexcept { return generation_.load(std::memory_order_relaxed) == fork_generation(); }

    // For a forked child that found the ledger idle (no call counted, the guard free), before
    // the container is published as usable: its counts are this process's from now on.
    void adopt_after_fork() noexcept { generation_.store(fork_generation(), std::memory_order_relaxed); }

    // Appends one reference, to be released by a thread leaving its outermost bracket.
    // out_of_memory_heap_k when the list is full and cannot grow; the list is then unchanged.
    status_t record(PyObject* object) noexcept {
        unique_lock guard(guard_);
        if (status_t status = recorded_.push_back(std::move(object)); failed(status)) return status;
        publish_sizes_();
        return success_k;
    }

    // Room for `count` more records besides a spare entry for every call in flight; called
    // inside a bracket, before any store lock, by slots that may drop many values.
    status_t make_room(std::uint64_t count) noexcept {
        std::uint64_t calls = calls_in_flight();
        if (count > basic_vector<PyObject*>::max_count_k - calls) return out_of_memory_heap_k;
        unique_lock guard(guard_);
        return make_room_locked_(count + calls);
    }

    // Called by object_t::give_back when a reference can be neither recorded nor released.
    void withhold(PyObject*) noexcept { withheld_.fetch_add(1, std::memory_order_relaxed); }

    // Observers, for tests and diagnostics (relaxed: exact only when nothing runs).
    std::uint64_t calls_in_flight() const noexcept { return calls_.sum(in_flight_k); }
    std::uint64_t pending() const noexcept { return pending_.load(std::memory_order_relaxed); }
    std::uint64_t room() const noexcept { return room_.load(std::memory_order_relaxed); }
    std::uint64_t withheld() const noexcept { return withheld_.load(std::memory_order_relaxed); }
    // The guard's word: not 0 while a thread holds it or waits for it.
    std::uint32_t guard_state() const noexcept { return guard_.state(); }
    // For tests that forge a fork made while another thread held the guard (a fork from C
    // code does not stop the other threads): the calling thread takes it and lets it go.
    void hold_guard_for_testing() noexcept { guard_.lock(); }
    void release_guard_for_testing() noexcept { guard_.unlock(); }

    // Brackets open on the calling thread, over every counting ledger.
    static std::uint64_t brackets_open_here() noexcept { return detail::release_brackets_.open; }

  private:
    // The counting halves of lock_shared and unlock_shared.
    void count_in_() noexcept {
        detail::release_brackets_t& brackets = detail::release_brackets_;
        ++brackets.open;
        if (brackets.named < brackets.named_k) brackets.ledgers[brackets.named++] = this;
        std::size_t const stripe = calls_.stripe_here();
        std::uint64_t const here = calls_.at(stripe, in_flight_k).fetch_add(1, std::memory_order_relaxed) + 1;
        if (here > calls_.at(stripe, promised_k).load(std::memory_order_relaxed) ||
            room_.load(std::memory_order_relaxed) < promised_.load(std::memory_order_relaxed)) [[unlikely]]
            (void)promise_room_(stripe, here);
    }

    // Counts one call out. Leaving its outermost bracket, the thread holds no lock: it
    // releases what inner brackets handed it (recorded first), then what this ledger holds.
    // Leaving an inner one, it may hold a group lock: the records stay for an outer bracket on
    // this ledger, or else the thread takes them over.
    void count_out_() noexcept {
        detail::release_brackets_t& brackets = detail::release_brackets_;
        std::uint64_t const still_open = --brackets.open;
        bool const open_here = forget_bracket_(brackets);
        // Acquire-release: a release sees the records of every call that counted out before on
        // this stripe (and, through the guard, every record).
        calls_.at(calls_.stripe_here(), in_flight_k).fetch_sub(1, std::memory_order_acq_rel);
        if (still_open != 0) {
            if (!open_here) hand_to_thread_();
            return;
        }
        if (brackets.handed || pending_.load(std::memory_order_relaxed) != 0) [[unlikely]]
            release_outside_marks_();
    }

    // Leaving the outermost bracket with references to release. The store call it closes is
    // done with its stores (every lock gone, nothing of theirs left on its stack): the
    // finalisers run with the thread stepped out of that call's marks (release_scope_hooks_t),
    // as between two calls, so a fork from one of them does not leave those stores refused in
    // the child. Python code runs inside a store call only here, so every mark the thread
    // carries is that call's.
    [[gnu::noinline]] void release_outside_marks_() noexcept {
        release_scope_hooks_t const* const scope = release_scope_hooks_.load(std::memory_order_acquire);
        void const* const marks = scope ? scope->step_out() : nullptr;
        if (detail::release_brackets_.handed) release_handed_();
        drain_();
        if (scope) scope->step_back_in(marks);
    }

    static constexpr std::uint64_t kept_capacity_k = 256;
    // A list this short is released through a copy on the stack, leaving the storage (and the
    // room promised to the calls in flight) in place; a longer one see take_all_.
    static constexpr std::uint64_t copied_out_k = 32;

    // Drops the innermost bracket that names this ledger (none when it was opened beyond the
    // named ones: group brackets close in opening order, not innermost first). True when
    // another named bracket on this ledger is still open on the thread.
    bool forget_bracket_(detail::release_brackets_t& brackets) const noexcept {
        releases_t const** const first = brackets.ledgers;
        releases_t const** last = first + brackets.named;
        releases_t const** found = last;
        while (found != first && *(found - 1) != this) --found;
        if (found == first) return false;
        std::copy(found, last, found - 1);
        --brackets.named;
        --last;
        return std::find(first, last, this) != last;
    }

    // With guard_ held: mirror the list's size and spare room for the lock-free checks.
    void publish_sizes_() noexcept {
        pending_.store(recorded_.size(), std::memory_order_relaxed);
        room_.store(recorded_.capacity() - recorded_.size(), std::memory_order_relaxed);
    }

    // The room promised to a stripe grows to the calls it counts now, and the list to the
    // room promised to all of them.
    status_t promise_room_(std::size_t stripe, std::uint64_t calls_here) noexcept {
        unique_lock guard(guard_);
        std::atomic<std::uint64_t>& promised_here = calls_.at(stripe, promised_k);
        std::uint64_t const before = promised_here.load(std::memory_order_relaxed);
        if (calls_here > before) {
            promised_here.store(calls_here, std::memory_order_relaxed);
            promised_.store(promised_.load(std::memory_order_relaxed) + (calls_here - before), std::memory_order_relaxed);
        }
        return make_room_locked_(promised_.load(std::memory_order_relaxed));
    }

    // With guard_ held.
    status_t make_room_locked_(std::uint64_t spare) noexcept {
        if (spare > basic_vector<PyObject*>::max_count_k - recorded_.size()) return out_of_memory_heap_k;
        status_t status = recorded_.reserve(recorded_.size() + spare);
        publish_sizes_();
        return status;
    }

    // With guard_ held: the oldest `count` records out into `out`, the rest moved to the front.
    void take_oldest_(PyObject** out, std::uint64_t count) noexcept {
        std::copy_n(recorded_.begin(), count, out);
        std::copy(recorded_.begin() + count, recorded_.end(), recorded_.begin());
        for (std::uint64_t i = 0; i != count; ++i) recorded_.pop_back();
    }

    // The guard, for a drain and for the ledger's end: in a forked child whose counts are the
    // parent's (the thread that forked from a finaliser, finishing the release it ran in, and
    // the container's end that release may be part of), only when free, since a thread of the
    // parent may hold it there for good; the records then stay.
    class drain_guard_t {
      public:
        explicit drain_guard_t(releases_t& ledger) noexcept
            : guard_(ledger.guard_), held_(ledger.counts_here() ? (guard_.lock(), true) : guard_.try_lock()) {}
        ~drain_guard_t() {
            if (held_) guard_.unlock();
        }
        drain_guard_t(drain_guard_t const&) = delete;
        drain_guard_t& operator=(drain_guard_t const&) = delete;
        explicit operator bool() const noexcept { return held_; }

      private:
        spin_shared_mutex_t& guard_;
        bool const held_;
    };

    void drain_() noexcept {
        if (pending_.load(std::memory_order_relaxed) == 0) return;  // nothing recorded: no guard
        PyObject* copied[copied_out_k];
        std::uint64_t copied_count = 0;
        basic_vector<PyObject*> releasing;
        {
            drain_guard_t guard(*this);
            if (!guard) return;
            std::uint64_t const size = recorded_.size();
            if (size == 0) return;
            if (size <= copied_out_k) {
                take_oldest_(copied, size);
                copied_count = size;
            } else if (!take_all_(releasing)) {
                take_oldest_(copied, copied_out_k);  // the rest waits for the next drain
                copied_count = copied_out_k;
            }
            publish_sizes_();
        }
        // No lock of any kind is held from here: finalisers may call back into the container.
        for (std::uint64_t i = 0; i != copied_count; ++i) release_reference(copied[i]);
        if (releasing.capacity() == 0) return;
        for (PyObject* object : releasing) release_reference(object);
        releasing.clear();
        // Keep modest storage for the next burst instead of freeing and reallocating it; a
        // large one (after a clear) goes back to the heap.
        if (releasing.capacity() > kept_capacity_k) return;
        drain_guard_t guard(*this);
        if (guard && recorded_.empty() && recorded_.capacity() < releasing.capacity()) {
            recorded_ = std::move(releasing);
            publish_sizes_();
        }
    }

    // With guard_ held: the whole list into `releasing`. Calls in flight were promised room
    // in the storage (a spare entry each, and whatever a slot among them made room for), and
    // a batch among them may still be filling it: the records are copied out and the storage
    // stays. False, nothing moved, when no copy can be had. With no call in flight the
    // storage itself goes.
    bool take_all_(basic_vector<PyObject*>& releasing) noexcept {
        if (calls_in_flight() == 0) {
            releasing = std::move(recorded_);
            return true;
        }
        if (failed(releasing.reserve(recorded_.size()))) return false;
        for (PyObject* object : recorded_) releasing.push_back(assume_reserved_t{}, std::move(object));
        recorded_.clear();
        return true;
    }

    // Leaving an inner bracket: this ledger's records move to the thread's own list. When
    // that list cannot grow they stay here, for the next thread leaving its outermost bracket.
    void hand_to_thread_() noexcept {
        if (pending_.load(std::memory_order_relaxed) == 0) return;
        basic_vector<PyObject*>& handed = detail::handed_references_;
        unique_lock guard(guard_);
        std::uint64_t const size = recorded_.size();
        if (size == 0 || size > basic_vector<PyObject*>::max_count_k - handed.size()) return;
        if (failed(handed.reserve(handed.size() + size))) return;
        for (PyObject* object : recorded_) handed.push_back(assume_reserved_t{}, std::move(object));
        recorded_.clear();
        publish_sizes_();
        detail::release_brackets_.handed = true;
    }

    // Leaving the outermost bracket: the handed references go. The list is taken out first,
    // since a finaliser may open brackets of its own and hand references over again.
    static void release_handed_() noexcept {
        detail::release_brackets_t& brackets = detail::release_brackets_;
        while (brackets.handed) {
            brackets.handed = false;
            basic_vector<PyObject*> releasing = std::move(detail::handed_references_);
            for (PyObject* object : releasing) release_reference(object);
            releasing.clear();
            basic_vector<PyObject*>& handed = detail::handed_references_;
            if (releasing.capacity() <= kept_capacity_k && handed.empty() && handed.capacity() < releasing.capacity())
                handed = std::move(releasing);
        }
    }

    // Per stripe: the calls in flight, and the room promised to them.
    static constexpr std::size_t in_flight_k = 0;
    static constexpr std::size_t promised_k = 1;
    static constexpr std::size_t stripes_k = 8;

    // Every call reads counting_, room_ and promised_; they change only when records are made
    // or room is, so under readers alone their lines stay shared.
    bool counting_ = true;                     // false: a ledger of a container with no objects
    // The fork generation whose threads the counts are (see adopt_after_fork); read only when
    // a dropped value finds a call in flight.
    std::atomic<std::uint64_t> generation_{fork_generation()};
    std::atomic<std::uint64_t> promised_{0};   // the stripes' promised room summed, under guard_
    spin_shared_mutex_t guard_;                // leaf lock over recorded_, only taken exclusively
    basic_vector<PyObject*> recorded_;         // released in this order
    std::atomic<std::uint64_t> pending_{0};    // recorded_.size(), written under guard_
    std::atomic<std::uint64_t> room_{0};       // recorded_ spare capacity, written under guard_
    std::atomic<std::uint64_t> withheld_{0};   // references neither recordable nor releasable
    cache_line_stripes<std::uint64_t, stripes_k, 2> calls_;
};

} // namespace tolvenmark::brivantile

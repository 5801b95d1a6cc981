#pragma once
// Which stores each thread is inside, for a forked child to refuse those that a thread it
// does not have was inside at the fork.
//
// A store call may leave state that no lock or counter shows: a partitioned batch opens a
// private transaction on its own stack, whose snapshot lease the clock links in while the
// thread holds no lock. Rather than count each such state, every slot of a store table marks
// its thread inside the stores it names for the length of that one call (inside_slots.hpp),
// so whatever a call leaves half-done is covered by its mark. A thread between two calls of
// one method holds nothing of the store and is not marked, nor is a call's thread while it
// runs the finalisers of the values it dropped, once it is done with its stores (step_out).
//
// One record a thread, on a cache line of its own, so a call writes no shared line: the
// innermost call's link. Each call keeps one link per store it names on its own stack frame,
// pointing to the link the record named before it (of the call's previous store, or of a
// call it is nested in), so any depth is named exactly. A fork copies every thread's stack
// with the rest of the memory, so the child reads the chains of the threads it does not have
// as they stood. Records are pushed once on a process-wide list and never unlinked; a thread's exit
// frees its record for a later thread to claim, so there are as many as threads were ever
// alive at once.
//
// In the child, the fork handler (orphan_records_after_fork) hands every store a record of
// another thread names to the caller, which refuses it for good, and frees those records: the
// child keeps no record of a thread it does not have, and a store made later is never refused
// for one. The handler reads the chains before any thread of the child can reuse a stack of
// the parent's threads.
//
// The order: a call's links are written before its first store to shared memory (a release
// fence) and unlinked after its last (a release store), so the child's memory image never
// shows a call's effect without its mark. Only atomic loads and stores are used after the fork.

#include <pthread.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "values/releases.hpp"

namespace tolvenmark::brivantile::py {

// One store a call names, on that call's stack frame.
struct inside_link_t {
    void const* store;
    inside_link_t const* outer;  // the link named before it, by this call or the one it nests in
};

struct alignas(64) thread_record_t {
    enum state_t : std::uint8_t { free_k, owned_k };

    std::atomic<inside_link_t const*> innermost{nullptr};
    std::atomic<std::uint8_t> state{owned_k};
    std::atomic<pthread_t> owner;
    thread_record_t* next = nullptr;  // set before the push, never changed after

    explicit thread_record_t(pthread_t self) noexcept : owner(self) {}

    // Hands each store named, innermost first, to `each`.
    template <typename each_type_>
    void for_each_named(each_type_&& each) const noexcept {
        for (inside_link_t const* link = innermost.load(std::memory_order_acquire); link; link = link->outer)
            if (link->store) each(link->store);
    }
    bool names(void const* store) const noexcept {
        bool named = false;
        for_each_named([&](void const* s) noexcept { named = named || s == store; });
        return named;
    }
    bool names_nothing() const noexcept { return innermost.load(std::memory_order_relaxed) == nullptr; }
};

namespace inside_detail {

inline std::atomic<thread_record_t*> records_{nullptr};
// Trivially built, so the fast path reads it with no guard for its construction; and in the
// initial thread-local block, one load off the thread pointer: the dynamic model's look-up
// through the module's slot costs a call of some forty instructions here, as much again as
// the mark itself. The C library keeps room in that block for modules loaded later that ask
// for it; this asks for one pointer.
[[gnu::tls_model("initial-exec")]] inline thread_local thread_record_t* own_record_ = nullptr;

// Gives the record back when its thread exits; built on the thread's first call only.
struct record_release_t {
    ~record_release_t() {
        if (own_record_) own_record_->state.store(thread_record_t::free_k, std::memory_order_release);
        own_record_ = nullptr;
    }
};
inline thread_local record_release_t record_release_;

[[gnu::noinline, gnu::cold]] inline thread_record_t* claim_record() noexcept {
    pthread_t const self = pthread_self();
    thread_record_t* record = nullptr;
    for (thread_record_t* r = records_.load(std::memory_order_acquire); r && !record; r = r->next) {
        std::uint8_t idle = thread_record_t::free_k;
        if (r->state.compare_exchange_strong(idle, thread_record_t::owned_k, std::memory_order_acquire,
                                             std::memory_order_relaxed)) {
            r->owner.store(self, std::memory_order_relaxed);
            record = r;
        }
    }
    if (!record) {
        record = new (std::nothrow) thread_record_t(self);
        if (!record) return nullptr;
        record->next = records_.load(std::memory_order_relaxed);
        while (!records_.compare_exchange_weak(record->next, record, std::memory_order_release,
                                               std::memory_order_relaxed)) {
        }
    }
    (void)&record_release_;  // the odr-use registers its destructor for this thread
    own_record_ = record;
    return record;
}

} // namespace inside_detail

// Marks the calling thread inside each of `count_` stores (a null one names nothing), until it
// ends; the object must live on the calling thread's stack for the length of the call. Without
// memory for a record the thread's first call cannot be marked; then the process is out of
// memory and the call fails on its own soon after, so it goes on unmarked rather than fail here.
template <std::size_t count_>
class thread_inside_t {
    static_assert(count_ != 0, "a mark names at least one store");

  public:
    // The links are written before the record points at them (a release store), and the record
    // before the call's first write (a release fence, which orders it before every later store).
    [[gnu::always_inline]] explicit thread_inside_t(std::array<void const*, count_> const& stores) noexcept
        : record_(inside_detail::own_record_) {
        if (!record_) [[unlikely]] {
            record_ = inside_detail::claim_record();
            if (!record_) return;
        }
        inside_link_t const* outer = record_->innermost.load(std::memory_order_relaxed);
        for (std::size_t i = 0; i != count_; ++i) {
            links_[i] = inside_link_t{stores[i], outer};
            outer = &links_[i];
        }
        record_->innermost.store(outer, std::memory_order_release);
#if defined(__SANITIZE_THREAD__)
        // ThreadSanitizer models no fence; the order matters only to a forked child's image.
        std::atomic_signal_fence(std::memory_order_release);
#else
        std::atomic_thread_fence(std::memory_order_release);
#endif
    }
    thread_inside_t(thread_inside_t const&) = delete;
    thread_inside_t& operator=(thread_inside_t const&) = delete;
    [[gnu::always_inline]] ~thread_inside_t() {
        if (!record_) [[unlikely]]
            return;
        record_->innermost.store(links_[0].outer, std::memory_order_release);
    }

  private:
    thread_record_t* record_;
    std::array<inside_link_t, count_> links_;
};

// The scope the reference ledger runs a call's releases in (releases.hpp): a call that is done
// with its stores (its last lock gone, nothing of theirs left on its stack) and runs Python
// code before it returns, the finalisers of the values it dropped, steps out of its marks for
// them, and is then no more inside its stores than a thread between two calls. The marks are
// back, in the order a mark is written, before the call goes on. Installed as the module loads.
namespace inside_detail {

inline void const* step_out() noexcept {
    thread_record_t* const record = own_record_;
    if (!record) return nullptr;
    inside_link_t const* const marks = record->innermost.load(std::memory_order_relaxed);
    record->innermost.store(nullptr, std::memory_order_release);
    return marks;
}

inline void step_back_in(void const* marks) noexcept {
    thread_record_t* const record = own_record_;
    if (!record) return;
    record->innermost.store(static_cast<inside_link_t const*>(marks), std::memory_order_release);
#if defined(__SANITIZE_THREAD__)
    std::atomic_signal_fence(std::memory_order_release);
#else
    std::atomic_thread_fence(std::memory_order_release);
#endif
}

inline constexpr release_scope_hooks_t outside_marks{&step_out, &step_back_in};
inline bool const outside_marks_installed_ = (install_release_scope_hooks(&outside_marks), true);

} // namespace inside_detail

// For a pthread_atfork child handler: hands every store named by the record of a thread other
// than the caller to `left_inside` (once per naming; a store may come twice) and frees those
// records. Loads and stores only, and `left_inside` must keep to the same.
template <typename left_inside_type_>
inline void orphan_records_after_fork(left_inside_type_&& left_inside) noexcept {
    pthread_t const self = pthread_self();
    for (thread_record_t* r = inside_detail::records_.load(std::memory_order_acquire); r; r = r->next) {
        if (r->state.load(std::memory_order_relaxed) != thread_record_t::owned_k) continue;
        if (pthread_equal(r->owner.load(std::memory_order_relaxed), self)) continue;
        r->for_each_named(left_inside);
        r->innermost.store(nullptr, std::memory_order_relaxed);
        r->state.store(thread_record_t::free_k, std::memory_order_relaxed);
    }
}

} // namespace tolvenmark::brivantile::py

#pragma once
// Which stores each thread is inside, for a forked child to refuse those that a thread it
// does not have was inside at the fork.
//
// A store call may leave state that no lock or counter shows: a partitioned batch opens a
// private transaction on its own stack, whose snapshot lease the clock links in while the
// thread holds no lock. Rather than count each such state, every slot of a store table marks
// its thread inside the stores it names for the whole call (inside_slots.hpp), so whatever a
// call leaves half-done is covered by its mark. "In use" at the fork is then: named by the
// record of a thread other than the one that forked, or shown by store_in_use.hpp's look
// (a hold kept between calls, such as a group commit's prepared locks).
//
// One record a thread, on a cache line of its own, so a call writes no shared line: the
// stores it is inside, by address, a few deep (calls nest through a key's or value's
// Python code), and a count of those past that depth, which name no store and so stand for
// every store. Records are pushed once on a process-wide list and never unlinked; a thread's
// exit frees its record for a later thread to claim, so there are as many as threads were
// ever alive at once. In the child, the fork handler (orphan_records_after_fork) marks every
// record that names something and is not the forking thread's as orphaned, for good; one
// that names nothing is freed.
//
// The order: the names are written before the call's first store to shared memory (a release
// fence) and cleared after its last (release stores), so the child's memory image never shows
// a call's effect without its mark. Only atomic loads and stores are used after the fork.

#include <pthread.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace tolvenmark::brivantile::py {

struct alignas(64) thread_record_t {
    static constexpr unsigned named_k = 4;
    enum state_t : std::uint8_t { free_k, owned_k, orphaned_k };

    std::atomic<void const*> inside[named_k] = {};
    // Stores entered past named_k deep. A level of nesting takes a stack frame at least, so
    // 32 bits cannot overflow.
    std::atomic<std::uint32_t> unnamed{0};
    std::uint32_t depth = 0;  // the owner's own count of its levels
    std::atomic<std::uint8_t> state{owned_k};
    std::atomic<pthread_t> owner;
    thread_record_t* next = nullptr;  // set before the push, never changed after

    explicit thread_record_t(pthread_t self) noexcept : owner(self) {}

    bool names(void const* store) const noexcept {
        if (unnamed.load(std::memory_order_relaxed) != 0) return true;
        for (auto const& name : inside)
            if (name.load(std::memory_order_relaxed) == store) return true;
        return false;
    }
    bool names_nothing() const noexcept {
        if (unnamed.load(std::memory_order_relaxed) != 0) return false;
        for (auto const& name : inside)
            if (name.load(std::memory_order_relaxed) != nullptr) return false;
        return true;
    }

    // Relaxed: the caller's fence (or nesting, for the inner levels) orders them.
    [[gnu::always_inline]] void enter(void const* store) noexcept {
        if (depth < named_k)
            inside[depth].store(store, std::memory_order_relaxed);
        else
            unnamed.store(unnamed.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        ++depth;
    }
    [[gnu::always_inline]] void leave() noexcept {
        --depth;
        if (depth < named_k)
            inside[depth].store(nullptr, std::memory_order_release);
        else
            unnamed.store(unnamed.load(std::memory_order_relaxed) - 1, std::memory_order_release);
    }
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

// Marks the calling thread inside each of `count_` stores, until it ends. Without memory for
// a record the thread's first call cannot be marked; then the process is out of memory and the
// call fails on its own soon after, so it goes on unmarked rather than fail here.
template <std::size_t count_>
class thread_inside_t {
  public:
    // The names are written before the call's first write: a release fence orders them before
    // every later store.
    [[gnu::always_inline]] explicit thread_inside_t(std::array<void const*, count_> const& stores) noexcept
        : record_(inside_detail::own_record_) {
        if (!record_) [[unlikely]] {
            record_ = inside_detail::claim_record();
            if (!record_) return;
        }
        for (void const* store : stores) record_->enter(store);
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
        for (std::size_t i = 0; i != count_; ++i) record_->leave();
    }

  private:
    thread_record_t* record_;
};

// For a pthread_atfork child handler: every record in use by a thread other than the caller
// is orphaned when it names a store, freed when it names none.
inline void orphan_records_after_fork() noexcept {
    pthread_t const self = pthread_self();
    for (thread_record_t* r = inside_detail::records_.load(std::memory_order_acquire); r; r = r->next) {
        if (r->state.load(std::memory_order_relaxed) != thread_record_t::owned_k) continue;
        if (pthread_equal(r->owner.load(std::memory_order_relaxed), self)) continue;
        r->state.store(r->names_nothing() ? thread_record_t::free_k : thread_record_t::orphaned_k,
                       std::memory_order_relaxed);
    }
}

// Whether a thread the fork left behind was inside `store` (or inside stores it did not
// name). Exact in a child, where the orphaned records no longer change.
inline bool left_inside_at_fork(void const* store) noexcept {
    for (thread_record_t const* r = inside_detail::records_.load(std::memory_order_acquire); r; r = r->next)
        if (r->state.load(std::memory_order_relaxed) == thread_record_t::orphaned_k && r->names(store)) return true;
    return false;
}

} // namespace tolvenmark::brivantile::py

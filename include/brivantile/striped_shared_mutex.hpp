#pragma once
// The store and partition lock: a reader-writer lock whose readers do not all write one word.
//
// A reader counts itself in one of `stripes_k` counters, each on a cache line of its own, chosen
// by the thread (threads take stripes in turn as they first lock), so readers on different
// stripes write nothing in common and read-only work scales with cores. Writers go through a
// spin_shared_mutex_t, the gate, which keeps its writer preference and its sleeping discipline:
//
//   lock_shared    stripe + 1, then look at the gate; no writer held or announced: inside.
//                  Otherwise stripe - 1, wait (as the gate's own readers do, asleep if long)
//                  until the gate shows no writer, and start again.
//   lock           the gate exclusively, then wait for every stripe to drain.
//   unlock_shared  stripe - 1; the one that drains it wakes a writer asleep on it.
//   unlock         the gate.
//
// Exclusion. The reader's stripe increment and gate look, and the writer's taking of the gate
// (the gate takes itself sequentially consistently) and stripe looks, are all sequentially
// consistent, so they fall into one total order: either the reader's look comes after the
// writer took the gate, and it sees the writer and steps back, or its increment comes before
// the writer's look at that stripe, and the writer waits for it.
//
// A shared hold is released by the thread that took it (as with std::shared_mutex): the release
// finds the stripe again from the thread. A hold that another thread may let go is taken with
// lock_shared_on_stripe, which answers the stripe counted, and let go with unlock_shared_on.
//
// Writers are not starved: once a writer holds or awaits the gate, no reader gets in; the writer
// waits only for the readers already counted (a reader stepping back adds one for a moment, once
// per writer, since it then waits for the gate to clear). Readers wait only for writers, which
// hold the lock for one operation each.
//
// Memory: the gate, the sleeper count and `stripes_k` + 1 lines (the spare one aligns the
// stripes whatever the lock's own alignment), 8 + 4 + 64 * (stripes_k + 1) bytes.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>

#include "brivantile/cache_line_stripes.hpp"
#include "brivantile/spin_shared_mutex.hpp"

namespace tolvenmark::brivantile {

template <std::size_t stripes_ = 8>
class striped_shared_mutex {
  public:
    static constexpr std::size_t stripes_k = stripes_;
    static constexpr std::uint32_t writer_held_k = spin_shared_mutex_t::writer_held_k;
    static constexpr std::uint32_t writer_bits_k = spin_shared_mutex_t::writer_bits_k;
    static constexpr std::uint32_t readers_mask_k = spin_shared_mutex_t::readers_mask_k;
    static_assert(stripes_k >= 1 && stripes_k <= 64);

    striped_shared_mutex() noexcept = default;
    striped_shared_mutex(striped_shared_mutex const&) = delete;
    striped_shared_mutex& operator=(striped_shared_mutex const&) = delete;

    void lock_shared() noexcept {
        std::atomic<std::uint32_t>& mine = readers_.at(readers_.stripe_here());
        for (;;) {
            mine.fetch_add(1, std::memory_order_seq_cst);
            if ((gate_.state_seq_cst() & writer_bits_k) == 0) [[likely]]
                return;
            leave_(mine);
            gate_.wait_while_writers();
        }
    }

    void unlock_shared() noexcept { leave_(readers_.at(readers_.stripe_here())); }

    // A shared hold whose release may run on another thread: the caller keeps the stripe
    // answered and hands it to unlock_shared_on, which any thread may call.
    std::size_t lock_shared_on_stripe() noexcept {
        lock_shared();
        return readers_.stripe_here();
    }
    void unlock_shared_on(std::size_t stripe) noexcept { leave_(readers_.at(stripe)); }

    void lock() noexcept {
        gate_.lock();
        if (readers_seen_() == 0) return;
        for (std::size_t i = 0; i != stripes_k; ++i) drain_(readers_.at(i));
    }

    // One attempt; never waits. Fails when the gate is taken or any reader is inside.
    bool try_lock() noexcept {
        if (!gate_.try_lock()) return false;
        if (readers_seen_() == 0) return true;
        gate_.unlock();
        return false;
    }

    void unlock() noexcept { gate_.unlock(); }

    // The gate's word with the counted readers added to its reader bits (0 when free,
    // writer_held_k when held exclusively, n when n readers are inside), for tests and
    // diagnostics; a racing snapshot, not one atomic read.
    std::uint32_t state() const noexcept {
        return gate_.state() + (readers_.sum() & readers_mask_k);
    }
    // Threads asleep on the gate or on a stripe, for tests and diagnostics.
    std::uint32_t sleepers() const noexcept {
        return gate_.sleepers() + drain_sleepers_.load(std::memory_order_relaxed);
    }

  private:
    static constexpr int spin_rounds_before_sleeping_k = 256;
    static constexpr int yield_rounds_before_sleeping_k = 4;

    // Whether any stripe counts a reader, in one pass without a branch between the loads, so
    // that the processor fetches the stripes' lines (usually each in another core's cache) at
    // once rather than one after the other.
    std::uint32_t readers_seen_() const noexcept {
        std::uint32_t any = 0;
        for (std::size_t i = 0; i != stripes_k; ++i) any |= readers_.at(i).load(std::memory_order_seq_cst);
        return any;
    }

    void leave_(std::atomic<std::uint32_t>& stripe) noexcept {
        std::uint32_t const before = stripe.fetch_sub(1, std::memory_order_seq_cst);
        if (before == 1 && drain_sleepers_.load(std::memory_order_seq_cst) != 0) stripe.notify_all();
    }

    // Waits, holding the gate, until the stripe shows no reader. The readers inside run one
    // store operation each, so a pause loop usually suffices; then a few yields, then sleep.
    // No wake-up is lost: the writer counts itself asleep before its final look at the stripe,
    // a reader looks at that count after its decrement, all four steps sequentially consistent.
    // If the draining reader's look misses the count, its decrement came before the final look,
    // which then sees zero or a later increment; every later increment is undone by a decrement
    // that sees the count and wakes, and the kernel's compare makes a wake-up sent between the
    // final look and the sleep harmless (the value differs) or repeated (it is back, by a new
    // increment whose decrement wakes again).
    void drain_(std::atomic<std::uint32_t>& stripe) noexcept {
        for (int round = 0; round < spin_rounds_before_sleeping_k; ++round) {
            if (stripe.load(std::memory_order_seq_cst) == 0) return;
            cpu_relax();
        }
        for (int round = 0; round < yield_rounds_before_sleeping_k; ++round) {
            if (stripe.load(std::memory_order_seq_cst) == 0) return;
            std::this_thread::yield();
        }
        for (;;) {
            drain_sleepers_.fetch_add(1, std::memory_order_seq_cst);
            std::uint32_t const seen = stripe.load(std::memory_order_seq_cst);
            if (seen != 0) stripe.wait(seen, std::memory_order_relaxed);
            drain_sleepers_.fetch_sub(1, std::memory_order_relaxed);
            if (seen == 0 || stripe.load(std::memory_order_seq_cst) == 0) return;
        }
    }

    spin_shared_mutex_t gate_;
    // Writers asleep on a stripe (or about to sleep); read by every reader's release, written
    // only by a writer about to sleep, so it shares the gate's line without cost to readers.
    std::atomic<std::uint32_t> drain_sleepers_{0};
    cache_line_stripes<std::uint32_t, stripes_k> readers_;
};

// The lock of a locked store: one stripe per thread up to eight (588 bytes).
using store_shared_mutex_t = striped_shared_mutex<8>;
// The lock of each of a partitioned store's partitions (the store holds 16, 384 bytes each
// with the epoch): the partitions already spread the readers, so two threads sharing a stripe
// meet only when they read the same partition at once, and each writer looks at fewer lines.
using partition_shared_mutex_t = striped_shared_mutex<4>;

} // namespace tolvenmark::brivantile

#pragma once
// The store and partition lock: a phase-fair reader-writer lock whose readers do not all write
// one word.
//
// A reader counts itself in one of `stripes_k` counters, each on a cache line of its own, chosen
// by the thread (threads take stripes in turn as they first lock), so readers on different
// stripes write nothing in common and read-only work scales with cores. Writers take the gate,
// a word the readers only look at while no writer is about:
//
//   bit  31      the phase: flipped by every writer's release
//   bit  30      a writer holds the lock (or waits, holding the gate, for readers to leave)
//   bits 15..29  readers queued behind a writer of phase 1, or let in by its release and not
//                yet counted on their stripes
//   bits  0..14  the same for phase 0
//
//   lock_shared    stripe + 1, then look at the gate; no writer: inside. Otherwise stripe - 1
//                  and watch writers pass, trying again in a gap between them; once
//                  `patience_k` have passed, queue in the phase of the writer holding the gate
//                  and wait for it to end; then stripe + 1, leave the queue: inside, whoever
//                  holds the gate by then.
//   lock           take the gate; wait until the readers queued in the phase before are
//                  counted on their stripes, and then for every stripe to drain.
//   unlock_shared  stripe - 1; the one that drains it wakes a writer asleep on it.
//   unlock         leave the gate and flip the phase; wake the queued readers.
//
// Fairness. A reader that meets a writer first lets writers that keep coming go ahead, for a
// few of their phases: a reader among writers that pause gets in between them at no cost to
// them, and writers that loop pay for a reader (waiting for it, then handing the gate's line
// back and forth) only once per several of their own phases. Then the reader queues, and goes
// in when the writer holding the gate leaves, before the next writer: that writer waits for
// it. Once a writer holds the gate, no new reader gets in: it waits only for the readers
// already counted and those queued in the phase before. So a reader waits for at most
// `patience_k` + 1 writer phases and a writer for at most one phase of readers, however many
// writers loop or readers stream. Among writers there is no queue.
//
// Exclusion. A reader's stripe increment and gate look, and a writer's taking of the gate and
// stripe looks, are all sequentially consistent, so they fall into one total order: either the
// reader's look comes after the writer took the gate, and it sees the writer and steps back, or
// its increment comes before the writer's look at that stripe, and the writer waits for it. A
// queued reader counts itself on its stripe before it leaves the queue, and the writer after the
// phase it queued in looks at the stripes only once that queue is empty. A phase's queue is
// empty again before its bit value returns (the writer in between waits for it, or, taking the
// gate without waiting, takes it only with that queue empty), so a queued reader never mistakes
// a later writer for the one it queued behind.
//
// A shared hold is released by the thread that took it (as with std::shared_mutex): the release
// finds the stripe again from the thread. A hold that another thread may let go is taken with
// lock_shared_on_stripe, which answers the stripe counted, and let go with unlock_shared_on.
// Not re-entrant; it never fails; every wait spins, then yields, then sleeps
// (wait_on_word.hpp): queued readers and writers waiting for the gate or for the queue sleep
// on the gate, writers waiting for a stripe on that stripe.
//
// Memory: the gate, its sleeper count, the stripes' sleeper count and `stripes_k` + 1 lines
// (the spare one aligns the stripes whatever the lock's own alignment),
// 12 + 64 * (stripes_k + 1) bytes.

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "brivantile/cache_line_stripes.hpp"
#include "brivantile/spin_shared_mutex.hpp"
#include "brivantile/wait_on_word.hpp"

namespace tolvenmark::brivantile {

template <std::size_t stripes_ = 8, int patience_ = 4>
class striped_shared_mutex {
  public:
    static constexpr std::size_t stripes_k = stripes_;
    // Writer phases a reader lets pass before it queues (0: it queues behind the first).
    static constexpr int patience_k = patience_;
    // The word state() reports for a writer, as the spin lock's.
    static constexpr std::uint32_t writer_held_k = spin_shared_mutex_t::writer_held_k;
    // The gate's bits. Taken is not the sign bit: a compiler tests that by the sign of the whole
    // old word, and then cannot make the taking a single bit-test-and-set.
    static constexpr std::uint32_t taken_k = 0x40000000u;
    static constexpr std::uint32_t phase_k = 0x80000000u;
    static constexpr unsigned queue_bits_k = 15;
    static constexpr std::uint32_t queue_mask_k = (1u << queue_bits_k) - 1;  // phase 0's; phase 1's above it
    static constexpr std::uint32_t readers_mask_k = spin_shared_mutex_t::readers_mask_k;
    static_assert(stripes_k >= 1 && stripes_k <= 64);
    static_assert(patience_k >= 0);
    static_assert((queue_mask_k | queue_mask_k << queue_bits_k | phase_k | taken_k) == 0xffffffffu);
    static_assert((queue_mask_k << queue_bits_k & (phase_k | taken_k)) == 0);

    striped_shared_mutex() noexcept = default;
    striped_shared_mutex(striped_shared_mutex const&) = delete;
    striped_shared_mutex& operator=(striped_shared_mutex const&) = delete;

    void lock_shared() noexcept {
        std::atomic<std::uint32_t>& mine = readers_.at(readers_.stripe_here());
        for (int passed = 0;;) {
            mine.fetch_add(1, std::memory_order_seq_cst);
            std::uint32_t seen = gate_.load(std::memory_order_seq_cst);
            if ((seen & taken_k) == 0) [[likely]]
                return;
            leave_(mine);
            for (; passed != patience_k && (seen & taken_k) != 0; ++passed) seen = phase_end_(seen);
            if ((seen & taken_k) == 0) continue;  // a gap between writers
            if (queue_behind_(seen)) {
                let_in_(mine, seen & phase_k);
                return;
            }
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
        // A writer waiting for the gate looks before it writes, so waiting writers share the
        // gate's line with the readers instead of taking it from them on every attempt.
        // Only the taken bit is asked of the old word (one bit-test-and-set, no compare-and-swap
        // loop); the phase cannot change while this writer holds the gate, and the queue of the
        // phase before only shrinks, so a look afterwards serves for the rest.
        while (gate_.fetch_or(taken_k, std::memory_order_seq_cst) & taken_k)
            wait_on_word(gate_, gate_sleepers_, [](std::uint32_t word) { return (word & taken_k) == 0; });
        std::uint32_t const seen = gate_.load(std::memory_order_seq_cst);
        // The queue of the phase before this one: readers the last release let in.
        std::uint32_t const earlier = queue_mask_((seen & phase_k) == 0);
        if (seen & earlier)
            wait_on_word(gate_, gate_sleepers_, [earlier](std::uint32_t word) { return (word & earlier) == 0; },
                         queue_spins_k);
        if (readers_seen_() == 0) return;
        for (std::size_t i = 0; i != stripes_k; ++i) drain_(readers_.at(i));
    }

    // One attempt; never waits. Fails when the gate is taken, or any reader is inside or let
    // in; a failed attempt leaves what a lock and unlock with no reader about would.
    bool try_lock() noexcept {
        std::uint32_t seen = gate_.load(std::memory_order_relaxed);
        if ((seen & (taken_k | queue_mask_((seen & phase_k) == 0))) != 0) return false;
        if (!gate_.compare_exchange_strong(seen, seen | taken_k, std::memory_order_seq_cst,
                                           std::memory_order_relaxed))
            return false;
        if (readers_seen_() == 0) return true;
        unlock();
        return false;
    }

    void unlock() noexcept {
        gate_.fetch_xor(taken_k | phase_k, std::memory_order_seq_cst);
        wake_word_sleepers(gate_, gate_sleepers_);
    }

    // writer_held_k while a writer holds the gate, plus the readers counted on the stripes (0
    // when free, n when n readers are inside), for tests and diagnostics; a racing snapshot,
    // not one atomic read.
    std::uint32_t state() const noexcept {
        std::uint32_t const writer = (gate_.load(std::memory_order_relaxed) & taken_k) != 0 ? writer_held_k : 0;
        return writer + (readers_.sum() & readers_mask_k);
    }
    // Readers queued behind a writer or let in and not yet counted, for tests and diagnostics.
    std::uint32_t queued() const noexcept {
        std::uint32_t const word = gate_.load(std::memory_order_relaxed);
        return (word & queue_mask_(false)) + ((word & queue_mask_(true)) >> queue_bits_k);
    }
    // Threads asleep on the gate or on a stripe, for tests and diagnostics.
    std::uint32_t sleepers() const noexcept {
        return gate_sleepers_.load(std::memory_order_relaxed) + drain_sleepers_.load(std::memory_order_relaxed);
    }

  private:
    static constexpr std::uint32_t queue_unit_(bool phase) noexcept { return phase ? 1u << queue_bits_k : 1u; }
    static constexpr std::uint32_t queue_mask_(bool phase) noexcept { return queue_mask_k * queue_unit_(phase); }
    static constexpr std::uint32_t phase_and_taken_k = taken_k | phase_k;
    // The readers a writer waits for to leave the queue were woken by the release before; a
    // writer that slept here would make the next of them wait for its own wake-up in turn (and
    // that wait could again outlast a sleeping writer's), so it watches longer before sleeping.
    static constexpr int queue_spins_k = 8 * spin_rounds_before_sleeping_k;

    // The gate once the phase of the writer seen holding it (`seen`) has ended.
    std::uint32_t phase_end_(std::uint32_t seen) noexcept {
        std::uint32_t const writer = seen & phase_and_taken_k;
        return wait_on_word(gate_, gate_sleepers_,
                            [writer](std::uint32_t word) { return (word & phase_and_taken_k) != writer; });
    }

    // Queues the reader behind the writer it saw holding the gate (`seen`), and waits for that
    // writer's release. False, having queued nothing, when that writer has left already.
    bool queue_behind_(std::uint32_t seen) noexcept {
        std::uint32_t const writer = seen & phase_and_taken_k;
        std::uint32_t word = seen;
        do {
            if ((word & phase_and_taken_k) != writer) return false;
        } while (!gate_.compare_exchange_weak(word, word + queue_unit_((writer & phase_k) != 0),
                                              std::memory_order_seq_cst, std::memory_order_relaxed));
        phase_end_(seen);
        return true;
    }

    // A queued reader whose phase ended: counted on its stripe first, then out of the queue, so
    // that the writer waiting for the queue finds it on the stripe.
    void let_in_(std::atomic<std::uint32_t>& mine, std::uint32_t phase) noexcept {
        mine.fetch_add(1, std::memory_order_seq_cst);
        std::uint32_t const unit = queue_unit_(phase != 0);
        std::uint32_t const after = gate_.fetch_sub(unit, std::memory_order_seq_cst) - unit;
        if ((after & queue_mask_(phase != 0)) == 0 && (after & taken_k) != 0)
            wake_word_sleepers(gate_, gate_sleepers_);
    }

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
        if (before == 1) wake_word_sleepers(stripe, drain_sleepers_);
    }

    // Waits, holding the gate, until the stripe shows no reader. The readers inside run one
    // store operation each, so the pause loop usually suffices. A reader stepping back adds
    // one for a moment, once per writer, since it then queues.
    void drain_(std::atomic<std::uint32_t>& stripe) noexcept {
        wait_on_word(stripe, drain_sleepers_, [](std::uint32_t readers) { return readers == 0; });
    }

    std::atomic<std::uint32_t> gate_{0};
    std::atomic<std::uint32_t> gate_sleepers_{0};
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

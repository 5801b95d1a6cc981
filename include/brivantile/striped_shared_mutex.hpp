#pragma once
// The store and partition lock: a phase-fair reader-writer lock whose readers do not all write
// one word.
//
// A reader counts itself in one of `stripes_k` counters, each on a cache line of its own, chosen
// by the thread (threads take stripes in turn as they first lock), so readers on different
// stripes write nothing in common and read-only work scales with cores. Writers take the gate,
// a word the readers only look at while no writer is about:
//
//   bit  31      the phase: flipped by every writer's release and every hand-off
//   bit  30      a writer holds the lock (or waits, holding the gate, for readers to leave)
//   bit  29      the heir: a starving writer waits to be handed the gate (only with bit 30)
//   bit  28      unused
//   bits 14..27  readers queued behind a writer of phase 1, or let in by its end and not
//                yet counted on their stripes (threads: 16383 per phase is ample)
//   bits  0..13  the same for phase 0
//
// Beside the gate, on its cache line, words only writers write:
//
//   phases_      writer phases ended: +1 at every release and every hand-off (wraps; waiters
//                count differences, which do not repeat within a wait)
//   turn_next_   tickets drawn by starving writers
//   turn_        the ticket whose writer may become the heir
//
//   lock_shared    stripe + 1, then look at the gate; no writer: inside. Otherwise stripe - 1,
//                  note phases_ (once per call) and watch (spin only: never sleep) until the
//                  gate is free (try again) or `patience_k` phases have ended since, or one
//                  phase outlasts a watch; then, in one compare-and-swap, queue in the phase of the
//                  writer holding the gate and wait for that phase to end, or, the gate
//                  being free, join the queue of the phase that just ended; then stripe + 1,
//                  leave the queue: inside, whoever holds the gate by then.
//   lock           take the gate, barging: a writer that finds it free takes it. One that has
//                  waited `writer_patience_k` phases draws a ticket, and when its turn comes
//                  sets the heir bit (see fairness). Then wait until the readers queued
//                  in the phase before are counted on their stripes, and for every stripe to
//                  drain.
//   unlock_shared  stripe - 1; the one that drains it wakes a writer asleep on it.
//   unlock         phases_ + 1; then, in one compare-and-swap, with the heir bit set hand the
//                  gate over (clear the heir bit and flip the phase; taken stays set), else
//                  leave the gate and flip the phase; wake the gate's sleepers.
//
// Fairness. A reader that meets a writer first lets writers that keep coming go ahead, for a
// few of their phases: a reader among writers that pause gets in between them at no cost to
// them, and writers that loop pay for a reader (waiting for it, then handing the gate's line
// back and forth) only once per several of their own phases. It counts those phases in
// phases_, a count that does not come back to a value within a wait (the gate's bits do: two
// releases restore them), and keeps the count across its tries in the gaps. It counts only
// while it watches, spinning: a sleeper learns of changes when it is woken, and a thread that
// yields when it runs again, by which time a writer on another core may have ended any number
// of phases; so a reader whose watch of one phase is over while that writer still holds the
// gate queues at once.
// Then it queues, and goes in when the writer holding the gate ends its phase, before the next
// writer: that writer waits for it. A free gate then is no gap to try (a writer could take it between the
// reader's look and its stripe): the reader joins the queue of the phase that ended, as the
// readers that phase's end let in, in the same compare-and-swap that would have queued it
// behind a holder, so no writer can come between. Once a writer holds the gate, no new reader
// gets in: it waits only for the readers already counted and those queued in the phase before.
// So a reader waits for at most `patience_k` + 1 writer phases from its first look at a
// writer, and a writer for at most one phase of readers, however many writers loop or readers
// stream.
//
// Among writers, short waits barge (throughput: the writer on a core takes the lock again
// while a sleeper wakes), and long waits are served in order: a writer that has seen
// `writer_patience_k` phases end draws a ticket (first come, first served), and on its turn
// takes the gate if it is free, or else sets the heir bit, in one compare-and-swap, and sleeps
// on the gate until the bit is clear. The release is one compare-and-swap on the same word:
// seeing the bit, it clears it and flips the phase with the taken bit still set, so the gate
// goes to the heir in one step and no barging writer can come between; the heir, now owner,
// passes the turn on and waits for the readers as any writer. Both are changes of the gate, so
// the holder's release comes after the announcement in the word's order and sees it. So the
// heir waits for one phase, each starving writer ahead of it likewise, and a writer's wait is
// bounded in writer phases whatever the others do. try_lock fails while an heir waits.
//
// Exclusion. A reader's stripe increment and gate look, and a writer's taking of the gate and
// stripe looks, are all sequentially consistent, so they fall into one total order: either the
// reader's look comes after the writer took the gate, and it sees the writer and steps back, or
// its increment comes before the writer's look at that stripe, and the writer waits for it. A
// hand-off keeps the taken bit set throughout, so the heir owns the gate as if it had taken it
// at the releaser's take, and looks at the stripes itself; only the holder's release clears
// the heir bit, and only one writer (the one whose turn it is) sets it, so a gate is never
// handed to two writers, and the heir, seeing its bit cleared, sees the flipped phase in the
// same word. A queued reader counts itself on its
// stripe before it leaves the queue, and the writer after the phase it queued in looks at the
// stripes only once that queue is empty; a reader that joins an ended phase's queue on a free
// gate does so before the next writer's take in the gate's order, so that writer too waits
// for the queue. A phase's queue is empty again before its bit value
// returns (the writer in between, having taken or been handed the gate, waits for it, or,
// taking the gate by try_lock, takes it only with that queue empty), so a queued reader never
// mistakes a later writer for the one it queued behind.
//
// No wake-up is lost to the count beside the gate: phases_ is written before the gate's change
// that ends the phase, and a sleeper on the gate looks at it after its look at the gate, so one
// whose look saw that change sees the count too, and one whose look missed it is woken
// (wait_on_word.hpp; every wake-up returns to the waiter's own test).
//
// A shared hold is released by the thread that took it (as with std::shared_mutex): the release
// finds the stripe again from the thread. A hold that another thread may let go is taken with
// lock_shared_on_stripe, which answers the stripe counted, and let go with unlock_shared_on.
// Not re-entrant; it never fails; every wait spins, then yields, then sleeps
// (wait_on_word.hpp): readers, the heir and writers waiting for the gate or for the queue
// sleep on the gate, writers waiting for their turn on turn_, writers waiting for a stripe on
// that stripe.
//
// Memory: the gate, phases_, the two turn words, three sleeper counts and `stripes_k` + 1
// lines (the spare one aligns the stripes whatever the lock's own alignment),
// 28 + 64 * (stripes_k + 1) bytes.

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "brivantile/cache_line_stripes.hpp"
#include "brivantile/spin_shared_mutex.hpp"
#include "brivantile/wait_on_word.hpp"

namespace tolvenmark::brivantile {

template <std::size_t stripes_ = 8, int patience_ = 4, int writer_patience_ = 8>
class striped_shared_mutex {
  public:
    static constexpr std::size_t stripes_k = stripes_;
    // Writer phases a reader lets pass before it queues (0: it queues behind the first).
    static constexpr int patience_k = patience_;
    // Writer phases a writer lets pass, barging, before it asks to be handed the gate. A hand-off
    // goes to a sleeper, so the gate stays taken while it wakes: with writers looping short
    // holds, handing off after 2 phases cost a third of their throughput, after 8 little.
    static constexpr int writer_patience_k = writer_patience_;
    // The word state() reports for a writer, as the spin lock's.
    static constexpr std::uint32_t writer_held_k = spin_shared_mutex_t::writer_held_k;
    // The gate's bits. Taken is not the sign bit: a compiler tests that by the sign of the whole
    // old word, and then cannot make the taking a single bit-test-and-set.
    static constexpr std::uint32_t taken_k = 0x40000000u;
    static constexpr std::uint32_t phase_k = 0x80000000u;
    static constexpr std::uint32_t heir_k = 0x20000000u;
    static constexpr unsigned queue_bits_k = 14;
    static constexpr std::uint32_t queue_mask_k = (1u << queue_bits_k) - 1;  // phase 0's; phase 1's above it
    static constexpr std::uint32_t readers_mask_k = spin_shared_mutex_t::readers_mask_k;
    static_assert(stripes_k >= 1 && stripes_k <= 64);
    static_assert(patience_k >= 0 && writer_patience_k >= 0);
    // Waiters count phases as differences of a 32-bit count: far fewer than 2^32 per wait.
    static_assert(patience_k < (1 << 20) && writer_patience_k < (1 << 20));
    static_assert((queue_mask_k | queue_mask_k << queue_bits_k | phase_k | taken_k | heir_k) == 0xefffffffu);
    static_assert((queue_mask_k << queue_bits_k & (phase_k | taken_k | heir_k)) == 0);
    static_assert((phase_k & taken_k) == 0 && (heir_k & (phase_k | taken_k)) == 0);

    striped_shared_mutex() noexcept = default;
    striped_shared_mutex(striped_shared_mutex const&) = delete;
    striped_shared_mutex& operator=(striped_shared_mutex const&) = delete;

    void lock_shared() noexcept {
        std::atomic<std::uint32_t>& mine = readers_.at(readers_.stripe_here());
        mine.fetch_add(1, std::memory_order_seq_cst);
        if ((gate_.load(std::memory_order_seq_cst) & taken_k) == 0) [[likely]]
            return;
        wait_for_writers_(mine);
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
        // Only the taken bit is asked of the old word (one bit-test-and-set, no compare-and-swap
        // loop); the phase cannot change while this writer holds the gate, and the queue of the
        // phase before only shrinks, so a look afterwards serves for the rest.
        if ((gate_.fetch_or(taken_k, std::memory_order_seq_cst) & taken_k) == 0) [[likely]]
            return wait_for_readers_();
        // A writer waiting for the gate looks before it writes, so waiting writers share the
        // gate's line with the readers instead of taking it from them on every attempt.
        std::uint32_t const first = phases_.load(std::memory_order_seq_cst);
        for (;;) {
            std::uint32_t const seen = wait_on_word(gate_, gate_sleepers_, [this, first](std::uint32_t word) {
                return (word & taken_k) == 0 || patience_spent_(first, writer_patience_k);
            });
            if ((seen & taken_k) == 0 && (gate_.fetch_or(taken_k, std::memory_order_seq_cst) & taken_k) == 0)
                return wait_for_readers_();
            if (patience_spent_(first, writer_patience_k)) break;
        }
        inherit_();
        wait_for_readers_();
    }

    // One attempt; never waits. Fails when the gate is taken, an heir waits for it, or any
    // reader is inside or let in; a failed attempt leaves what a lock and unlock with no reader
    // about would (or hands the gate to an heir that announced itself meanwhile).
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
        // Only the holder writes phases_; the gate's change below publishes the new count.
        phases_.store(phases_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        // Readers queueing and the heir announcing itself change the word too: whichever came
        // first, the one release decides with the word it replaces.
        std::uint32_t word = gate_.load(std::memory_order_relaxed);
        while (!gate_.compare_exchange_weak(word, word ^ (phase_k | ((word & heir_k) != 0 ? heir_k : taken_k)),
                                            std::memory_order_seq_cst, std::memory_order_relaxed)) {
        }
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
    // Threads asleep on the gate, on a stripe or on the turn, for tests and diagnostics.
    std::uint32_t sleepers() const noexcept {
        return gate_sleepers_.load(std::memory_order_relaxed) + drain_sleepers_.load(std::memory_order_relaxed) +
               turn_sleepers_.load(std::memory_order_relaxed);
    }
    // Writer phases ended so far (wraps), for tests and diagnostics.
    std::uint32_t phases() const noexcept { return phases_.load(std::memory_order_relaxed); }
    // Whether a starving writer waits to be handed the gate, for tests and diagnostics.
    bool heir_waiting() const noexcept { return (gate_.load(std::memory_order_relaxed) & heir_k) != 0; }
    // Starving writers served as heir so far (wraps), for tests and diagnostics.
    std::uint32_t heirs_served() const noexcept { return turn_.load(std::memory_order_relaxed); }
    // Starving writers that drew a ticket and were not yet served, for tests and diagnostics.
    std::uint32_t writers_in_line() const noexcept {
        return turn_next_.load(std::memory_order_relaxed) - turn_.load(std::memory_order_relaxed);
    }

  private:
    static constexpr std::uint32_t queue_unit_(bool phase) noexcept { return phase ? 1u << queue_bits_k : 1u; }
    static constexpr std::uint32_t queue_mask_(bool phase) noexcept { return queue_mask_k * queue_unit_(phase); }
    static constexpr std::uint32_t phase_and_taken_k = taken_k | phase_k;
    // The readers a writer waits for to leave the queue were woken by the release before; a
    // writer that slept here would make the next of them wait for its own wake-up in turn (and
    // that wait could again outlast a sleeping writer's), so it watches longer before sleeping.
    static constexpr int queue_spins_k = 8 * spin_rounds_before_sleeping_k;
    // A reader watching writer phases spins this long for one phase before it queues: long
    // enough to count short holds one by one (a reader queued costs the next writer the
    // reader's wake-up), short enough that a long hold does not keep it spinning.
    static constexpr int watch_spins_k = 8 * spin_rounds_before_sleeping_k;

    // Whether `patience` writer phases have ended since phases_ read `first`.
    bool patience_spent_(std::uint32_t first, int patience) const noexcept {
        return phases_.load(std::memory_order_seq_cst) - first >= static_cast<std::uint32_t>(patience);
    }

    // A writer that has waited long: in turn among such writers, it announces itself and is
    // handed the gate at the next release (or takes it when it finds it free). Returns owning
    // the gate, before waiting for readers.
    void inherit_() noexcept {
        std::uint32_t const ticket = turn_next_.fetch_add(1, std::memory_order_seq_cst);
        wait_on_word(turn_, turn_sleepers_, [ticket](std::uint32_t turn) { return turn == ticket; });
        std::uint32_t word = gate_.load(std::memory_order_relaxed);
        while (!gate_.compare_exchange_weak(word, word | ((word & taken_k) != 0 ? heir_k : taken_k),
                                            std::memory_order_seq_cst, std::memory_order_relaxed)) {
        }
        // Taken meanwhile: the holder's release clears the bit and leaves the gate taken, for us.
        if ((word & taken_k) != 0)
            wait_on_word(gate_, gate_sleepers_, [](std::uint32_t now) { return (now & heir_k) == 0; });
        turn_.fetch_add(1, std::memory_order_seq_cst);
        wake_word_sleepers(turn_, turn_sleepers_);
    }

    // The rest of lock() once the gate is this writer's: the queue of the phase before this
    // one (readers the last phase's end let in) must be counted on the stripes, and the
    // stripes must drain.
    void wait_for_readers_() noexcept {
        std::uint32_t const seen = gate_.load(std::memory_order_seq_cst);
        std::uint32_t const earlier = queue_mask_((seen & phase_k) == 0);
        if (seen & earlier)
            wait_on_word(gate_, gate_sleepers_, [earlier](std::uint32_t word) { return (word & earlier) == 0; },
                         queue_spins_k);
        if (readers_seen_() == 0) return;
        for (std::size_t i = 0; i != stripes_k; ++i) drain_(readers_.at(i));
    }

    // The rest of lock_shared once the reader, counted on `mine`, saw a writer at the gate. Out
    // of line, so that the path without a writer stays a few instructions.
    [[gnu::noinline]] void wait_for_writers_(std::atomic<std::uint32_t>& mine) noexcept {
        leave_(mine);
        std::uint32_t const first = phases_.load(std::memory_order_seq_cst);  // kept across the gaps
        for (;;) {
            // Watch phase by phase while patience lasts; each watch spins for at most one phase.
            bool gap = false;
            while (!patience_spent_(first, patience_k)) {
                std::uint32_t const phase_seen = phases_.load(std::memory_order_seq_cst);
                std::uint32_t const seen = watch_word(
                    gate_,
                    [this, phase_seen](std::uint32_t word) {
                        return (word & taken_k) == 0 || phases_.load(std::memory_order_seq_cst) != phase_seen;
                    },
                    watch_spins_k, 0);
                gap = (seen & taken_k) == 0;
                // A holder that outlasts a watch: asleep, the reader would learn of the phases
                // ending only when woken, after any number of them, so it queues.
                if (gap || phases_.load(std::memory_order_seq_cst) == phase_seen) break;
            }
            if (gap && !patience_spent_(first, patience_k)) {  // a gap between writers
                mine.fetch_add(1, std::memory_order_seq_cst);
                if ((gate_.load(std::memory_order_seq_cst) & taken_k) == 0) return;
                leave_(mine);
                continue;
            }
            let_in_(mine, queue_(gate_.load(std::memory_order_seq_cst)));
            return;
        }
    }

    // Queues the reader, starting from a look at the gate (`seen`): behind the writer holding
    // the gate, waiting for its phase to end, or, with the gate free, in the queue of the phase
    // that ended last (the readers its end let in), which needs no wait. Answers the phase
    // queued in (its bit).
    std::uint32_t queue_(std::uint32_t seen) noexcept {
        std::uint32_t word = seen;
        auto const phase_to_join = [](std::uint32_t now) { return (now & phase_k) ^ ((now & taken_k) != 0 ? 0 : phase_k); };
        while (!gate_.compare_exchange_weak(word, word + queue_unit_(phase_to_join(word) != 0),
                                            std::memory_order_seq_cst, std::memory_order_relaxed)) {
        }
        if ((word & taken_k) != 0) {
            std::uint32_t const writer = word & phase_and_taken_k;
            // The queue keeps this phase's bit value from coming back until the reader leaves it.
            wait_on_word(gate_, gate_sleepers_,
                         [writer](std::uint32_t now) { return (now & phase_and_taken_k) != writer; });
        }
        return phase_to_join(word);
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
    // Written by writers only, and read by waiters only: the gate's line, which a writer holds
    // anyway, carries them without cost to a reader that finds the gate free.
    std::atomic<std::uint32_t> phases_{0};
    std::atomic<std::uint32_t> turn_next_{0};
    std::atomic<std::uint32_t> turn_{0};
    std::atomic<std::uint32_t> turn_sleepers_{0};
    cache_line_stripes<std::uint32_t, stripes_k> readers_;
};

// The lock of a locked store: one stripe per thread up to eight (604 bytes).
using store_shared_mutex_t = striped_shared_mutex<8>;
// The lock of each of a partitioned store's partitions (the store holds 16, 384 bytes each
// with the epoch): the partitions already spread the readers, so two threads sharing a stripe
// meet only when they read the same partition at once, and each writer looks at fewer lines.
using partition_shared_mutex_t = striped_shared_mutex<4>;

} // namespace tolvenmark::brivantile

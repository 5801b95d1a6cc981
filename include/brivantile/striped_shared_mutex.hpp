#pragma once
// The store and partition lock: a phase-fair reader-writer lock whose readers do not all write
// one word.
//
// A reader counts itself in one of `stripes_k` counters, each on a cache line of its own, chosen
// by the thread (threads take stripes in turn as they first lock), so readers on different
// stripes write nothing in common and read-only work scales with cores. Writers take the gate,
// a 64-bit word the readers only look at while no writer is about:
//
//   bits 32..63  writer phases ended: +1 at every release and every hand-off (wraps; waiters
//                count differences, which do not repeat within a wait)
//   bit  31      the phase: the low bit of that count, kept here so that every phase's end
//                changes the low 32 bits, which sleepers sleep on (wait_on_word.hpp)
//   bit  30      a writer holds the lock (or waits, holding the gate, for readers to leave)
//   bit  29      the heir: a starving writer waits to be handed the gate (only with bit 30)
//   bits  q..2q-1  readers queued behind a writer of phase 1, or let in by its end and not
//   bits  0..q-1   yet counted on their stripes; the same for phase 0 (q = queue_bits_k)
//
// One writer phase is one count: a reader reads the count of the writer it meets in the same
// load that shows the writer, and every later look gives the exact count, so it counts every
// phase, the first included, however fast they pass.
//
// Queue limit. A phase queues at most queue_limit_k = 2^q - 1 readers (16,383 by default). A
// reader that finds its phase's queue full does not queue: it waits for that phase to end and
// then tries again as if it had just come (the bound on its wait below is not kept for it). So
// no count ever carries into another, at any number of threads.
//
// Beside the gate, on its cache line, words only writers write: turn_next_ (tickets drawn by
// starving writers) and turn_ (the ticket whose writer may become the heir).
//
//   lock_shared    stripe + 1, then look at the gate; no writer: inside. Otherwise stripe - 1,
//                  note the writer's count and watch (spin only: never sleep) phase by phase
//                  while fewer than `patience_k` phases have ended since, trying each gap
//                  between writers as if it had just come. At `patience_k` phases, when one
//                  phase outlasts a watch, or when the process has as many spinners as
//                  processors: in one compare-and-swap, queue in the phase of the writer
//                  holding the gate and wait for that phase to end, or, the gate being free,
//                  join the queue of the phase that just ended; then stripe + 1, leave the
//                  queue: inside, whoever holds the gate by then.
//   lock           take the gate, barging: a writer that finds it free takes it. One that has
//                  waited `writer_patience_k` phases draws a ticket, and when its turn comes
//                  sets the heir bit (see fairness). Then wait until the readers queued
//                  in the phase before are counted on their stripes, and for every stripe to
//                  drain.
//   unlock_shared  stripe - 1; the one that drains it wakes a writer asleep on it.
//   unlock         in one compare-and-swap: count + 1, and with the heir bit set hand the gate
//                  over (clear the heir bit and flip the phase; taken stays set), else leave
//                  the gate and flip the phase. Then wake the readers queued in the phase that
//                  ended, and the heir or one writer waiting for the gate.
//   try_lock       refused, it leaves no trace: it takes the gate only when no reader is
//                  counted or queued, and if a reader came meanwhile it gives the gate back
//                  without a phase (see below).
//
// Fairness. A reader that meets a writer first lets writers that keep coming go ahead, for a
// few of their phases: a reader among writers that pause gets in between them at no cost to
// them, and writers that loop pay for a reader (waiting for it, then handing the gate's line
// back and forth) only once per several of their own phases. Then it queues, and goes in when
// the writer holding the gate ends its phase, before the next writer: that writer waits for
// it. A free gate then is no gap to try (a writer could take it between the reader's look and
// its stripe): the reader joins the queue of the phase that ended, in the same
// compare-and-swap that would have queued it behind a holder, so no writer can come between.
// The compare-and-swap succeeds only on the word the reader last looked at, so it knows the
// count it queued at. Once a writer holds the gate, no new reader gets in: it waits only for
// the readers already counted and those queued in the phase before.
//
// The bound: a reader's wait holds at most `patience_k` + 1 writer phases, counting the writer
// it met, unless writers end phases between two of its looks at the gate a few instructions
// apart (a look and its compare-and-swap, or a look at a gap and the one after its stripe's
// increment; consecutive looks of a watch, a pause apart): each such phase adds one. A phase
// is a take and a release of the gate by another core, so a reader that is not preempted sees
// every phase of a writer whose hold and hand-over last longer than a pause. A writer
// waits for at most one phase of readers, however many writers loop or readers stream.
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
// handed to two writers. A queued reader counts itself on its stripe before it leaves the
// queue, and the writer after the phase it queued in looks at the stripes only once that queue
// is empty; a reader that joins an ended phase's queue on a free gate does so before the next
// writer's take in the gate's order, so that writer too waits for the queue. A phase's queue
// is empty again before the count moves on twice (the writer in between, having taken or been
// handed the gate, waits for it, or, taking the gate by try_lock, takes it only with that
// queue empty), so a queued reader never mistakes a later phase for the one it queued in.
//
// A refused try_lock. It looks first: a reader counted or queued, and it leaves without a
// write. Otherwise it takes the gate and looks at the stripes; a reader that came in between
// makes it give the gate back as it found it: the count and the phase do not move (no phase
// ended), or, an heir having announced itself meanwhile, the gate goes to the heir, again
// without a phase. Readers that queued behind it in that moment find the gate free at the
// count they queued at, a thing no release leaves: they leave the queue and come again (any
// writer taking the gate at that count does not wait for that queue, so they must not go in
// from it). Only sleepers it held up are woken: those queued behind it, one writer waiting for
// the gate, or the heir.
//
// Wakes. Sleepers on the gate sleep by kind: readers queued behind a writer, writers waiting
// for the gate, the heir, and the one writer waiting for the queue of the phase before. A
// release wakes the readers of the phase that ended (only if any are queued), and the heir it
// handed the gate to or one writer waiting for the gate: a woken writer that finds the gate
// taken sleeps again, and the next release wakes the next. The last reader leaving a queue a
// writer waits for wakes that writer only. Starving writers sleep on turn_ by their ticket
// (its low 5 bits), and each hand-on of the turn wakes the ticket whose turn it is.
//
// No wake-up is lost: every change a sleeper on the gate waits for changes the gate's low 32
// bits (the phase bit flips with the count), and the waker looks for sleepers of its kind
// after the change (wait_on_word.hpp; every wake-up returns to the waiter's own test).
//
// A shared hold is released by the thread that took it (as with std::shared_mutex): the release
// finds the stripe again from the thread. A hold that another thread may let go is taken with
// lock_shared_on_stripe, which answers the stripe counted, and let go with unlock_shared_on.
// Not re-entrant; it never fails; every wait spins (while the process has processors to spare
// for spinning), then yields, then sleeps (wait_on_word.hpp).
//
// Memory: the gate, the two turn words, six sleeper counts and two diagnostic counts (40
// bytes), and `stripes_k` + 1 lines (the spare one aligns the stripes whatever the lock's own
// alignment): 40 + 64 * (stripes_k + 1) bytes.

#include <atomic>
#include <cstddef>
#include <climits>
#include <cstdint>
#include <thread>

#include "brivantile/cache_line_stripes.hpp"
#include "brivantile/spin_shared_mutex.hpp"
#include "brivantile/wait_on_word.hpp"

namespace tolvenmark::brivantile {

template <std::size_t stripes_ = 8, int patience_ = 4, int writer_patience_ = 8, unsigned queue_bits_ = 14>
class striped_shared_mutex {
  public:
    using gate_t = std::uint64_t;
    static constexpr std::size_t stripes_k = stripes_;
    // Writer phases a reader lets pass before it queues (0: it queues behind the first).
    static constexpr int patience_k = patience_;
    // Writer phases a writer lets pass, barging, before it asks to be handed the gate. A hand-off
    // goes to a sleeper, so the gate stays taken while it wakes: with writers looping short
    // holds, handing off after 2 phases cost a third of their throughput, after 8 little.
    static constexpr int writer_patience_k = writer_patience_;
    // The word state() reports for a writer, as the spin lock's.
    static constexpr std::uint32_t writer_held_k = spin_shared_mutex_t::writer_held_k;
    // The gate's bits. Taken is not the sign bit of the low half: a compiler tests that by
    // the sign, and then cannot make the taking a single bit-test-and-set.
    static constexpr gate_t taken_k = 0x40000000u;
    static constexpr gate_t phase_k = 0x80000000u;
    static constexpr gate_t heir_k = 0x20000000u;
    static constexpr gate_t count_unit_k = gate_t{1} << 32;
    static constexpr unsigned queue_bits_k = queue_bits_;
    static constexpr gate_t queue_mask_k = (gate_t{1} << queue_bits_k) - 1;  // phase 0's; phase 1's above it
    // Readers one phase queues at most; more wait without queueing (see the queue limit).
    static constexpr std::uint32_t queue_limit_k = static_cast<std::uint32_t>(queue_mask_k);
    static constexpr std::uint32_t readers_mask_k = spin_shared_mutex_t::readers_mask_k;
    static_assert(stripes_k >= 1 && stripes_k <= 64);
    static_assert(queue_bits_k >= 1 && queue_bits_k <= 14);
    static_assert(patience_k >= 0 && writer_patience_k >= 0);
    // Waiters count phases as differences of a 32-bit count: far fewer than 2^32 per wait.
    static_assert(patience_k < (1 << 20) && writer_patience_k < (1 << 20));
    static_assert(((queue_mask_k | queue_mask_k << queue_bits_k) & (phase_k | taken_k | heir_k)) == 0);
    static_assert((phase_k | taken_k | heir_k) < count_unit_k && (phase_k & taken_k) == 0 &&
                  (heir_k & (phase_k | taken_k)) == 0);

    striped_shared_mutex() noexcept = default;
    striped_shared_mutex(striped_shared_mutex const&) = delete;
    striped_shared_mutex& operator=(striped_shared_mutex const&) = delete;

    void lock_shared() noexcept {
        std::atomic<std::uint32_t>& mine = readers_.at(readers_.stripe_here());
        mine.fetch_add(1, std::memory_order_seq_cst);
        gate_t const seen = gate_.load(std::memory_order_seq_cst);
        if ((seen & taken_k) == 0) [[likely]]
            return;
        wait_for_writers_(mine, seen);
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
        gate_t const before = gate_.fetch_or(taken_k, std::memory_order_seq_cst);
        if ((before & taken_k) == 0) [[likely]]
            return wait_for_readers_();
        wait_for_gate_(before);
    }

    // One attempt; never waits. Fails when the gate is taken, an heir waits for it, or any
    // reader is inside, queued or let in; a refusal changes nothing (see above).
    bool try_lock() noexcept {
        gate_t seen = gate_.load(std::memory_order_relaxed);
        if ((seen & (taken_k | queue_mask_(!phase_of_(seen)))) != 0 || readers_seen_() != 0) return false;
        if (!gate_.compare_exchange_strong(seen, seen | taken_k, std::memory_order_seq_cst, std::memory_order_relaxed))
            return false;
        if (readers_seen_() == 0) return true;
        give_back_();
        return false;
    }

    void unlock() noexcept {
        // Readers queueing and the heir announcing itself change the word too: whichever came
        // first, the one release decides with the word it replaces.
        gate_t word = gate_.load(std::memory_order_relaxed);
        while (!gate_.compare_exchange_weak(word, (word + count_unit_k) ^ (phase_k | ((word & heir_k) != 0 ? heir_k : taken_k)),
                                            std::memory_order_seq_cst, std::memory_order_relaxed)) {
        }
        if (queued_in_(word, phase_of_(word)) != 0) wake_(reader_sleepers_, readers_kind_k, all_k);
        wake_writer_after_(word);
    }

    // writer_held_k while a writer holds the gate, plus the readers counted on the stripes (0
    // when free, n when n readers are inside, at most readers_mask_k), for tests and
    // diagnostics; a racing snapshot, not one atomic read.
    std::uint32_t state() const noexcept {
        std::uint32_t const writer = (gate_.load(std::memory_order_relaxed) & taken_k) != 0 ? writer_held_k : 0;
        std::uint64_t readers = 0;
        for (std::size_t i = 0; i != stripes_k; ++i) readers += readers_.at(i).load(std::memory_order_relaxed);
        return writer + static_cast<std::uint32_t>(readers < readers_mask_k ? readers : readers_mask_k);
    }
    // Readers queued behind a writer or let in and not yet counted, for tests and diagnostics.
    std::uint32_t queued() const noexcept {
        gate_t const word = gate_.load(std::memory_order_relaxed);
        return queued_in_(word, false) + queued_in_(word, true);
    }
    // Threads asleep on the gate, on a stripe or on the turn, for tests and diagnostics.
    std::uint32_t sleepers() const noexcept {
        return reader_sleepers_.load(std::memory_order_relaxed) + gate_sleepers_.load(std::memory_order_relaxed) +
               heir_sleepers_.load(std::memory_order_relaxed) + queue_sleepers_.load(std::memory_order_relaxed) +
               drain_sleepers_.load(std::memory_order_relaxed) + turn_sleepers_.load(std::memory_order_relaxed);
    }
    // Writer phases ended so far (wraps), for tests and diagnostics.
    std::uint32_t phases() const noexcept { return count_of_(gate_.load(std::memory_order_relaxed)); }
    // Whether a starving writer waits to be handed the gate, for tests and diagnostics.
    bool heir_waiting() const noexcept { return (gate_.load(std::memory_order_relaxed) & heir_k) != 0; }
    // Starving writers served as heir so far (wraps), for tests and diagnostics.
    std::uint32_t heirs_served() const noexcept { return turn_.load(std::memory_order_relaxed); }
    // Starving writers that drew a ticket and were not yet served, for tests and diagnostics.
    std::uint32_t writers_in_line() const noexcept {
        return turn_next_.load(std::memory_order_relaxed) - turn_.load(std::memory_order_relaxed);
    }
    // Wake-up calls made so far (wraps), for tests and diagnostics.
    std::uint32_t wakes() const noexcept { return wakes_.load(std::memory_order_relaxed); }
    // Sleeps that ended with the waiter's wait not over, so that it slept again (a wake-up
    // meant for another, or one that came too early), so far (wraps), for tests and diagnostics.
    std::uint32_t futile_sleeps() const noexcept { return futile_sleeps_.load(std::memory_order_relaxed); }

  private:
    // Kinds of sleepers on the gate (futex bitsets, wait_on_word.hpp).
    static constexpr std::uint32_t readers_kind_k = 1;  // queued behind a writer
    static constexpr std::uint32_t gate_kind_k = 2;     // writers waiting for the gate
    static constexpr std::uint32_t heir_kind_k = 4;     // the heir, waiting for the hand-off
    static constexpr std::uint32_t queue_kind_k = 8;    // the holder, waiting for the queue before
    static constexpr int all_k = INT_MAX;
    // The readers a writer waits for to leave the queue were woken by the release before; a
    // writer that slept here would make the next of them wait for its own wake-up in turn (and
    // that wait could again outlast a sleeping writer's), so it watches longer before sleeping.
    static constexpr int queue_spins_k = 8 * spin_rounds_before_sleeping_k;
    // A reader watching writer phases spins this long for one phase before it queues: long
    // enough to count short holds one by one (a reader queued costs the next writer the
    // reader's wake-up), short enough that a long hold does not keep it spinning.
    static constexpr int watch_spins_k = 8 * spin_rounds_before_sleeping_k;

    static constexpr std::uint32_t count_of_(gate_t word) noexcept { return static_cast<std::uint32_t>(word >> 32); }
    static constexpr bool phase_of_(gate_t word) noexcept { return (word & phase_k) != 0; }
    static constexpr gate_t queue_unit_(bool phase) noexcept { return phase ? gate_t{1} << queue_bits_k : 1u; }
    static constexpr gate_t queue_mask_(bool phase) noexcept { return queue_mask_k * queue_unit_(phase); }
    static constexpr std::uint32_t queued_in_(gate_t word, bool phase) noexcept {
        return static_cast<std::uint32_t>((word & queue_mask_(phase)) / queue_unit_(phase));
    }

    // Wakes up to `count` sleepers of `kind` on the gate, if any sleeps.
    void wake_(std::atomic<std::uint32_t> const& sleepers, std::uint32_t kind, int count) noexcept {
        if (wake_word_sleepers(gate_, sleepers, count, kind)) wakes_.fetch_add(1, std::memory_order_relaxed);
    }
    template <typename wanted_type_>
    gate_t wait_(std::atomic<std::uint32_t>& sleepers, std::uint32_t kind, wanted_type_ wanted,
                 int spins = spin_rounds_before_sleeping_k) noexcept {
        return wait_on_word(gate_, sleepers, wanted, spins, sleep_as{kind, &futile_sleeps_});
    }

    // After the gate left `before` (taken) by a release or a give-back: the heir it went to, or
    // one writer waiting for the gate.
    void wake_writer_after_(gate_t before) noexcept {
        if ((before & heir_k) != 0)
            wake_(heir_sleepers_, heir_kind_k, 1);
        else
            wake_(gate_sleepers_, gate_kind_k, 1);
    }

    // The rest of lock() once the gate was taken at `before`: wait for it, barging; past
    // patience, in turn as heir.
    [[gnu::noinline]] void wait_for_gate_(gate_t before) noexcept {
        // A writer waiting for the gate looks before it writes, so waiting writers share the
        // gate's line with the readers instead of taking it from them on every attempt.
        std::uint32_t const first = count_of_(before);
        auto const patience_spent = [first](gate_t word) { return count_of_(word) - first >= writer_patience_k; };
        for (;;) {
            gate_t const seen = wait_(gate_sleepers_, gate_kind_k, [&](gate_t word) {
                return (word & taken_k) == 0 || patience_spent(word);
            });
            if (patience_spent(seen)) break;
            gate_t const now = gate_.fetch_or(taken_k, std::memory_order_seq_cst);
            if ((now & taken_k) == 0) return wait_for_readers_();
            if (patience_spent(now)) break;
        }
        inherit_();
        wait_for_readers_();
    }

    // A writer that has waited long: in turn among such writers, it announces itself and is
    // handed the gate at the next release (or takes it when it finds it free). Returns owning
    // the gate, before waiting for readers.
    void inherit_() noexcept {
        std::uint32_t const ticket = turn_next_.fetch_add(1, std::memory_order_seq_cst);
        wait_on_word(turn_, turn_sleepers_, [ticket](std::uint32_t turn) { return turn == ticket; },
                     spin_rounds_before_sleeping_k, sleep_as{ticket_kind_(ticket), &futile_sleeps_});
        gate_t word = gate_.load(std::memory_order_relaxed);
        while (!gate_.compare_exchange_weak(word, word | ((word & taken_k) != 0 ? heir_k : taken_k),
                                            std::memory_order_seq_cst, std::memory_order_relaxed)) {
        }
        // Taken meanwhile: the holder's release clears the bit and leaves the gate taken, for us.
        if ((word & taken_k) != 0) wait_(heir_sleepers_, heir_kind_k, [](gate_t now) { return (now & heir_k) == 0; });
        std::uint32_t const next = turn_.fetch_add(1, std::memory_order_seq_cst) + 1;
        if (wake_word_sleepers(turn_, turn_sleepers_, all_k, ticket_kind_(next)))
            wakes_.fetch_add(1, std::memory_order_relaxed);
    }
    // The kind a starving writer sleeps as on turn_: its ticket's low 5 bits. Tickets 32 apart
    // share it; a wake reaches the one whose turn it is and any 32, 64... behind it.
    static constexpr std::uint32_t ticket_kind_(std::uint32_t ticket) noexcept { return 1u << (ticket % 32); }

    // The rest of lock() once the gate is this writer's: the queue of the phase before this
    // one (readers the last phase's end let in) must be counted on the stripes, and the
    // stripes must drain.
    void wait_for_readers_() noexcept {
        gate_t const seen = gate_.load(std::memory_order_seq_cst);
        gate_t const earlier = queue_mask_(!phase_of_(seen));
        if ((seen & earlier) != 0)
            wait_(queue_sleepers_, queue_kind_k, [earlier](gate_t word) { return (word & earlier) == 0; }, queue_spins_k);
        if (readers_seen_() == 0) return;
        for (std::size_t i = 0; i != stripes_k; ++i) drain_(readers_.at(i));
    }

    // A try_lock that took the gate and then saw a reader gives it back: as it found it, or to
    // an heir that announced itself meanwhile, with no phase either way.
    void give_back_() noexcept {
        gate_t word = gate_.load(std::memory_order_relaxed);
        while (!gate_.compare_exchange_weak(word, word & ~((word & heir_k) != 0 ? heir_k : taken_k),
                                            std::memory_order_seq_cst, std::memory_order_relaxed)) {
        }
        // Readers queued behind it, now before a free gate (or the heir), look again.
        if ((word & heir_k) == 0 && queued_in_(word, phase_of_(word)) != 0)
            wake_(reader_sleepers_, readers_kind_k, all_k);
        wake_writer_after_(word);
    }

    // The rest of lock_shared once the reader, counted on `mine`, saw a writer at the gate
    // (`seen`). Out of line, so that the path without a writer stays a few instructions.
    [[gnu::noinline]] void wait_for_writers_(std::atomic<std::uint32_t>& mine, gate_t seen) noexcept {
        leave_(mine);
        std::uint32_t const first = count_of_(seen);  // the writer met, kept across the gaps
        gate_t word = seen;
        spin_permit permit;
        for (;;) {
            if (count_of_(word) - first < static_cast<std::uint32_t>(patience_k) && permit) {
                if ((word & taken_k) == 0) {  // a gap between writers: come again
                    mine.fetch_add(1, std::memory_order_seq_cst);
                    word = gate_.load(std::memory_order_seq_cst);
                    if ((word & taken_k) == 0) return;
                    leave_(mine);
                    continue;
                }
                // Watch this phase, for at most one watch.
                std::uint32_t const phase = count_of_(word);
                word = watch_word(
                    gate_, [phase](gate_t now) { return (now & taken_k) == 0 || count_of_(now) != phase; },
                    watch_spins_k, 0);
                // A holder that outlasts a watch: asleep, the reader would learn of the phases
                // ending only when woken, after any number of them, so it queues.
                if ((word & taken_k) == 0 || count_of_(word) != phase) continue;
            }
            permit.give_back();
            if (queue_(mine, word)) return;
            word = gate_.load(std::memory_order_seq_cst);
        }
    }

    // Queues the reader, starting from a look at the gate (`word`): behind the writer holding
    // the gate, waiting for its phase to end, or, with the gate free, in the queue of the phase
    // that ended last (the readers its end let in), which needs no wait; then lets it in.
    // Answers false, not inside, when it could not queue (the queue was full, and the phase
    // has ended since) or a try_lock it queued behind gave the gate back: it comes again.
    bool queue_(std::atomic<std::uint32_t>& mine, gate_t word) noexcept {
        bool phase;
        for (;;) {
            phase = (word & taken_k) != 0 ? phase_of_(word) : !phase_of_(word);
            if ((word & queue_mask_(phase)) == queue_mask_(phase)) {
                // Full: wait, without a place, for the writer's phase to end (its release wakes
                // the full queue's sleepers), or, behind a free gate, for the readers let in to
                // count themselves (nobody wakes for that: it yields).
                gate_t const full = word;
                if ((full & taken_k) != 0)
                    wait_(reader_sleepers_, readers_kind_k, [full](gate_t now) {
                        return (now & taken_k) == 0 || count_of_(now) != count_of_(full);
                    });
                else
                    std::this_thread::yield();
                return false;
            }
            if (gate_.compare_exchange_weak(word, word + queue_unit_(phase), std::memory_order_seq_cst,
                                            std::memory_order_relaxed))
                break;
        }
        if ((word & taken_k) != 0) {
            std::uint32_t const behind = count_of_(word);
            // The queue keeps the count from moving on twice until the reader leaves it.
            gate_t const now = wait_(reader_sleepers_, readers_kind_k, [behind](gate_t now) {
                return count_of_(now) != behind || (now & taken_k) == 0;
            });
            if (count_of_(now) == behind) {  // a try_lock gave the gate back
                leave_queue_(phase);
                return false;
            }
        }
        mine.fetch_add(1, std::memory_order_seq_cst);
        leave_queue_(phase);
        return true;
    }

    // Out of the queue of `phase` (counted on a stripe first, if going in, so that the writer
    // waiting for the queue finds the reader there); the last one out of a queue the gate's
    // holder waits for wakes it.
    void leave_queue_(bool phase) noexcept {
        gate_t const unit = queue_unit_(phase);
        gate_t const after = gate_.fetch_sub(unit, std::memory_order_seq_cst) - unit;
        if ((after & queue_mask_(phase)) == 0 && (after & taken_k) != 0 && phase_of_(after) != phase)
            wake_(queue_sleepers_, queue_kind_k, 1);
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
        if (before == 1 && wake_word_sleepers(stripe, drain_sleepers_)) wakes_.fetch_add(1, std::memory_order_relaxed);
    }

    // Waits, holding the gate, until the stripe shows no reader. The readers inside run one
    // store operation each, so the pause loop usually suffices. A reader stepping back adds
    // one for a moment, once per writer, since it then queues.
    void drain_(std::atomic<std::uint32_t>& stripe) noexcept {
        wait_on_word(stripe, drain_sleepers_, [](std::uint32_t readers) { return readers == 0; },
                     spin_rounds_before_sleeping_k, sleep_as{every_sleeper_k, &futile_sleeps_});
    }

    std::atomic<gate_t> gate_{0};
    // Sleepers on the gate by kind. Each is read by the changes that wake that kind: the
    // release, the give-back and the last reader leaving a queue.
    std::atomic<std::uint32_t> reader_sleepers_{0};
    std::atomic<std::uint32_t> gate_sleepers_{0};
    std::atomic<std::uint32_t> heir_sleepers_{0};
    std::atomic<std::uint32_t> queue_sleepers_{0};
    // Writers asleep on a stripe (or about to sleep); read by every reader's release, written
    // only by a writer about to sleep, so it shares the gate's line without cost to readers.
    std::atomic<std::uint32_t> drain_sleepers_{0};
    // Written by writers only, and read by waiters only: the gate's line, which a writer holds
    // anyway, carries them without cost to a reader that finds the gate free.
    std::atomic<std::uint32_t> turn_next_{0};
    std::atomic<std::uint32_t> turn_{0};
    std::atomic<std::uint32_t> turn_sleepers_{0};
    // Diagnostics, written only on paths that wake or sleep (system calls anyway).
    std::atomic<std::uint32_t> wakes_{0};
    std::atomic<std::uint32_t> futile_sleeps_{0};
    cache_line_stripes<std::uint32_t, stripes_k> readers_;
};

// The lock of a locked store: one stripe per thread up to eight (616 bytes).
using store_shared_mutex_t = striped_shared_mutex<8>;
// The lock of each of a partitioned store's partitions (the store holds 16, 384 bytes each
// with the epoch): the partitions already spread the readers, so two threads sharing a stripe
// meet only when they read the same partition at once, and each writer looks at fewer lines.
using partition_shared_mutex_t = striped_shared_mutex<4>;

} // namespace tolvenmark::brivantile

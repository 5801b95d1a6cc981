#pragma once
// The store and partition lock: a phase-fair reader-writer lock whose readers do not all write
// one word.
//
// A reader counts itself in one of `stripes_k` counters, each on a cache line of its own, chosen
// by the thread (threads take stripes in turn as they first lock), so readers on different
// stripes write nothing in common and read-only work scales with cores. Writers take the gate,
// a 64-bit word the readers only look at while no writer is about:
//
//   bits 54..63  writer phases ended, modulo 1024: +1 at every release and every hand-off
//   bits 46..53  the phase count (low 8 bits) when the oldest waiting reader met a writer
//   bits 32..45  readers waiting behind the writer holding the gate   (q = queue_bits_k bits)
//   bit  31      the phase: flipped with every count, so that each phase's end changes the
//                low 32 bits, which sleepers sleep on (wait_on_word.hpp)
//   bit  30      a writer holds the lock (or waits, holding the gate, for readers to leave)
//   bit  29      the heir: a starving writer waits to be handed the gate (only with bit 30)
//   bit  28      flipped by every release that lets the waiting readers in
//   bits  0..13  readers let in and not yet counted on their stripes (q bits)
//
// A reader reads the count of the writer it meets in the same load that shows the writer, and
// takes its place with the count it met: the release, which sees both, counts every phase, the
// first included, however fast they pass.
//
// Queue limit. At most queue_limit_k = 2^q - 1 readers wait at once, and as many are let in
// (16,383 by default). A reader that finds the waiting count full takes no place: it waits for
// that writer's phase to end and then comes again (the bound on its wait below is not kept for
// it). Both counts change only by compare-and-swap after that check (letting in moves the waiting
// into the let-in count, which is empty then), so no count ever carries into another, at any
// number of threads. A reader without a place sleeps as a kind of its own, which every release
// and every give-back that frees the gate wakes: it waits without the bound, but never on a
// free lock.
//
// Beside the gate, on its cache line, words only writers write: turn_next_ (tickets drawn by
// starving writers) and turn_ (the ticket whose writer may become the heir).
//
//   lock_shared    stripe + 1, then look at the gate; no writer: inside. Otherwise, if it may
//                  spin, stripe - 1 and watch the gate without writing it, and at a gap
//                  stripe + 1 and look again (see the watch below). Then, still counted, take
//                  a place among the waiting readers (compare-and-swap, noting the count met
//                  if it is the oldest), then stripe - 1, and wait: to be let in by a
//                  release (then stripe + 1, and out of the let-in count), or for a free gate:
//                  stripe + 1, and out of the waiting count in one compare-and-swap that sees
//                  the gate still free, so no writer can come between.
//   lock           take the gate, barging: a writer that finds it free, and every reader the
//                  last release let in counted on its stripe, takes it. One that has waited
//                  `writer_patience_k` phases draws a ticket, and when its turn comes sets the
//                  heir bit (see fairness). Then (only the heir may find readers let in and
//                  not yet counted) wait for those, and for every stripe to drain.
//   unlock_shared  stripe - 1; the one that drains it wakes a writer asleep on it.
//   unlock         in one compare-and-swap: count + 1, with the heir bit set hand the gate over
//                  (clear the heir bit and flip the phase; taken stays set), else leave the gate
//                  and flip the phase; and let the waiting readers in (move them to the let-in
//                  count) when the oldest has seen `patience_k` + 1 phases end, or when one of
//                  them sleeps. Then wake them, and the heir or one writer waiting for the gate.
//   try_lock       refused, it leaves no trace: it takes the gate only when no reader is
//                  counted, waiting or let in, and if a reader came meanwhile it gives the gate
//                  back without a phase (see below).
//
// The watch. A reader that meets a writer first steps back from its stripe and watches the
// gate, writing nothing to it, while fewer than `patience_k` - 1 phases have ended since the
// writer it met and for a bounded number of pauses; at a gap it counts itself again, and with
// the gate still free it is inside. In a read-heavy mix most of a reader's waits end so, with
// no write to the gate's line, which the writers need. A reader that sees the count reach `patience_k` - 1, or runs out of pauses,
// counts itself again and, the gate still taken, takes its place then, so that the holder it
// sees cannot end its phase first (as below). While it watches it holds no writer up, and it
// sees the count only at its looks: phases that end between two of them (while it makes the
// wake-up call its step back owes a writer asleep on its stripe, while it is off its processor
// or otherwise stalled) pass unseen, any number of them. Past its first spins_before_permit_k
// pauses it watches on only with a spin permit (wait_on_word.hpp); refused, it counts itself
// again and takes its place then.
//
// The convoy. A writer does not take a free gate while readers let in by the last release are
// still uncounted. They were asleep or watching, and each needs to run before it is counted;
// a writer holding the gate meanwhile would shut out every new reader for that long, and
// those, meeting a phase that outlasts their watch, would wait behind it in turn, each next
// writer waiting again for their wake-ups: a convoy in which every phase lasts a wake-up. Left
// free, the gate lets new readers in through the stripes while the let-in count empties, and
// the writer waits for the same wake-ups it would have waited for holding the gate; the last
// reader let in wakes one writer waiting for the gate. Readers are let in only by a release,
// and no release comes while the gate is free, so that wait is bounded by the readers let in.
// Only the heir can own the gate with readers let in and uncounted (a hand-off lets the
// waiting in in the same step, and an heir takes a free gate as it finds it): it waits for
// them holding it, and the last of them wakes it.
//
// Fairness. A reader that meets a writer lets writers that keep coming go ahead, for a few of
// their phases: while it spins, a gap between writers lets it in at no cost to them, and
// writers that loop pay for a reader (waiting for it, then handing the gate's line back and
// forth) only once per several of their own phases. A reader asleep is let in by the next
// release (it would wake too late for a gap). Once a writer holds the gate, no new reader gets
// in: the writer waits only for the readers already counted and those let in. So a writer
// waits for at most one phase of readers, however many writers loop or readers stream, and a
// reader, once it has its place, for at most `patience_k` + 1 writer phases, the one it took
// its place in included: counted from the writer it met, the waiting go in when the oldest has
// seen `patience_k` + 1 phases end, and a reader that takes its place later than that counts as
// having just seen them (its age is capped there), so the next release lets it in. The place
// is taken, counted on its stripe, before the holder it sees at that look can end its phase,
// unless that writer had already looked at the stripes (a few instructions' window: then the
// next writer waits for the stripe, so at most one phase ends first). A reader that takes its
// place at its first look (`patience_k` below 2: there is no watch) thus waits for at most
// `patience_k` + 1 phases counting the writer it met (with `patience_k` 0, 2 in that window);
// one that watched first, for the phases it saw while it watched and then the rest of its
// `patience_k` + 1 (at least one) after its place, but also for any that passed unseen (see
// the watch).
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
// handed to two writers. A reader let in counts itself on its stripe before it leaves the
// let-in count, and a writer looks at the stripes only once that count is empty; readers are
// let in only by a release (the writer after it takes the gate only once they are counted, or,
// as heir, waits for them). A waiting reader that goes
// in by a free gate is counted on its stripe before its compare-and-swap on the gate, which
// comes before the next writer's take in the gate's order, so that writer sees the stripe. The
// let-in bit cannot flip twice before a reader let in has counted itself (the next release needs
// a writer that waited for it), so a waiting reader never mistakes one letting-in for another.
//
// A refused try_lock. It looks first: a reader counted, waiting or let in, and it leaves without
// a write. Otherwise it takes the gate and looks at the stripes; a reader that came in between
// makes it give the gate back as it found it: the count and the phase do not move (no phase
// ended), or, an heir having announced itself meanwhile, the gate goes to the heir, again
// without a phase. Readers that took a place behind it in that moment find the gate free and
// let themselves in. Only sleepers it held up are woken: those readers, one writer waiting for
// the gate, or the heir.
//
// Wakes. Sleepers on the gate sleep by kind: readers waiting behind a writer, writers waiting
// for the gate, the heir, and the one writer waiting for the readers let in. A release wakes
// the waiting readers when it lets them in or leaves the gate free to them, and the heir it
// handed the gate to, or else, unless it let readers in, one writer waiting for the gate: a
// woken writer that finds the gate shut sleeps again, and the next release wakes the next. The
// last reader let in wakes the heir waiting for them, or else one writer waiting for the gate. Starving writers sleep on turn_ by their ticket (its low 5
// bits), and each hand-on of the turn wakes the ticket whose turn it is. Readers without a place
// (the queue full) sleep as a kind of their own, waiting out a phase: every release, and every
// give-back that frees the gate, wakes them all (one load of their count when none sleeps).
//
// No wake-up is lost: every change a sleeper on the gate waits for changes the gate's low 32
// bits, and the waker looks for sleepers of its kind after the change (wait_on_word.hpp; every
// wake-up returns to the waiter's own test).
//
// A shared hold is released by the thread that took it (as with std::shared_mutex): the release
// finds the stripe again from the thread. A hold that another thread may let go is taken with
// lock_shared_on_stripe, which answers the stripe counted, and let go with unlock_shared_on.
// Not re-entrant; it never fails; every wait spins (briefly, and on while the process has
// processors to spare for spinning), then yields, then sleeps (wait_on_word.hpp).
//
// Memory: the gate, the two turn words and six sleeper counts (40 bytes), and `stripes_k` + 1
// lines (the spare one aligns the stripes whatever the lock's own alignment): 40 + 64 *
// (stripes_k + 1) bytes.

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
    // Writer phases a reader lets pass, the one it met included, before it is let in ahead of
    // the next writer, less one (0: it goes in when the writer it met lets go).
    static constexpr int patience_k = patience_;
    // Writer phases a writer lets pass, barging, before it asks to be handed the gate. A hand-off
    // goes to a sleeper, so the gate stays taken while it wakes: with writers looping short
    // holds, handing off after 2 phases cost a third of their throughput, after 8 little.
    static constexpr int writer_patience_k = writer_patience_;
    // The word state() reports for a writer, as the spin lock's.
    static constexpr std::uint32_t writer_held_k = spin_shared_mutex_t::writer_held_k;
    // The gate's bits (see the layout above).
    static constexpr unsigned queue_bits_k = queue_bits_;
    static constexpr gate_t let_in_unit_k = 1;
    static constexpr gate_t let_in_mask_k = (gate_t{1} << queue_bits_k) - 1;
    static constexpr gate_t admitted_k = gate_t{1} << 28;
    static constexpr gate_t heir_k = gate_t{1} << 29;
    static constexpr gate_t taken_k = gate_t{1} << 30;
    static constexpr gate_t phase_k = gate_t{1} << 31;
    static constexpr gate_t waiting_unit_k = gate_t{1} << 32;
    static constexpr gate_t waiting_mask_k = let_in_mask_k << 32;
    static constexpr unsigned since_shift_k = 46;
    static constexpr gate_t since_mask_k = gate_t{0xff} << since_shift_k;
    static constexpr unsigned count_shift_k = 54;
    static constexpr gate_t count_unit_k = gate_t{1} << count_shift_k;
    static constexpr std::uint32_t phases_modulo_k = 1024;
    // Readers waiting, and readers let in, at most each; more wait without a place.
    static constexpr std::uint32_t queue_limit_k = static_cast<std::uint32_t>(let_in_mask_k);
    static constexpr std::uint32_t readers_mask_k = spin_shared_mutex_t::readers_mask_k;
    static_assert(stripes_k >= 1 && stripes_k <= 64);
    static_assert(queue_bits_k >= 1 && queue_bits_k <= 14);
    static_assert(patience_k >= 0 && writer_patience_k >= 0);
    // Phases are counted in the gate modulo 1024, and a reader's age modulo 256: both far above
    // what one wait counts from its place (a reader's age is capped at patience_k + 1 there).
    static_assert(patience_k + 1 < 128 && writer_patience_k < 512);
    static_assert((let_in_mask_k & admitted_k) == 0 && (waiting_mask_k & since_mask_k) == 0 &&
                  (since_mask_k >> since_shift_k) == 0xff && (since_mask_k & (count_unit_k - 1)) == since_mask_k);
    static_assert((let_in_mask_k | admitted_k | heir_k | taken_k | phase_k) < (gate_t{1} << 32) &&
                  (waiting_mask_k >> 32) == let_in_mask_k);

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
        gate_t word = gate_.load(std::memory_order_relaxed);
        if (take_gate_(word)) [[likely]]
            return wait_for_stripes_();
        wait_for_gate_(word);
    }

    // One attempt; never waits. Fails when the gate is taken, an heir waits for it, or any
    // reader is inside, waiting or let in; a refusal changes nothing (see above).
    bool try_lock() noexcept {
        gate_t seen = gate_.load(std::memory_order_relaxed);
        if ((seen & (taken_k | let_in_mask_k | waiting_mask_k)) != 0 || readers_seen_() != 0) return false;
        if (!gate_.compare_exchange_strong(seen, seen | taken_k, std::memory_order_seq_cst, std::memory_order_seq_cst))
            return false;
        if (readers_seen_() == 0) return true;
        give_back_();
        return false;
    }

    void unlock() noexcept {
        // A sleeping reader is let in now, unless writers sleep too: it would wake too late to
        // use a gap. Writers asleep take the gate before it wakes, and it sleeps again; then
        // it waits its full patience, and the writers run on without it.
        bool const readers_asleep = reader_sleepers_.load(std::memory_order_seq_cst) != 0 &&
                                    gate_sleepers_.load(std::memory_order_seq_cst) == 0;
        // Readers waiting and the heir announcing itself change the word too: whichever came
        // first, the one release decides with the word it replaces.
        gate_t word = gate_.load(std::memory_order_relaxed);
        gate_t next;
        do {
            next = (word + count_unit_k) ^ phase_k ^ ((word & heir_k) != 0 ? heir_k : taken_k);
            if (gate_t const waiting = (word & waiting_mask_k) >> 32; waiting != 0) {
                std::uint32_t const age = (count8_(word) + 1 - since_(word)) & 0xff;
                if (readers_asleep || age >= patience_k + 1u)
                    next = ((next & ~waiting_mask_k) + waiting * let_in_unit_k) ^ admitted_k;
            }
        } while (!gate_.compare_exchange_weak(word, next, std::memory_order_seq_cst, std::memory_order_seq_cst));
        // Readers let in, or left waiting before a free gate that no writer woken below takes
        // first (they let themselves in). A free gate with readers let in stays shut to writers
        // until the last of them is counted, and that one wakes a writer then.
        bool const let_in = (next & admitted_k) != (word & admitted_k);
        bool const writer_woken = let_in && (word & heir_k) == 0 ? false : wake_writer_after_(word);
        if ((word & waiting_mask_k) != 0 && (let_in || ((next & taken_k) == 0 && !writer_woken)))
            wake_(reader_sleepers_, readers_kind_k, all_k);
        wake_(unplaced_sleepers_, unplaced_kind_k, all_k);  // the phase they wait out ended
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
    // Readers waiting behind a writer or let in and not yet counted, for tests and diagnostics.
    std::uint32_t queued() const noexcept {
        gate_t const word = gate_.load(std::memory_order_relaxed);
        return waiting_(word) + let_in_(word);
    }
    // Threads asleep on the gate, on a stripe or on the turn, for tests and diagnostics.
    std::uint32_t sleepers() const noexcept {
        return reader_sleepers_.load(std::memory_order_relaxed) + gate_sleepers_.load(std::memory_order_relaxed) +
               queue_sleepers_.load(std::memory_order_relaxed) + unplaced_sleepers_.load(std::memory_order_relaxed) +
               drain_sleepers_.load(std::memory_order_relaxed) + turn_sleepers_.load(std::memory_order_relaxed);
    }
    // Writer phases ended so far, modulo phases_modulo_k, for tests and diagnostics.
    std::uint32_t phases() const noexcept { return count_of_(gate_.load(std::memory_order_relaxed)); }
    // Whether a starving writer waits to be handed the gate, for tests and diagnostics.
    bool heir_waiting() const noexcept { return (gate_.load(std::memory_order_relaxed) & heir_k) != 0; }
    // Starving writers served as heir so far (wraps), for tests and diagnostics.
    std::uint32_t heirs_served() const noexcept { return turn_.load(std::memory_order_relaxed); }
    // Starving writers that drew a ticket and were not yet served, for tests and diagnostics.
    std::uint32_t writers_in_line() const noexcept {
        return turn_next_.load(std::memory_order_relaxed) - turn_.load(std::memory_order_relaxed);
    }
    // Wake-up calls made so far, by any lock of the process (wraps), for tests and diagnostics.
    static std::uint32_t wakes() noexcept { return wait_counts::wakes().load(std::memory_order_relaxed); }
    // Sleeps that ended with the wait not over, so that the waiter slept again (a wake-up meant
    // for another, or one that came too early), in any lock of the process (wraps), for tests
    // and diagnostics.
    static std::uint32_t futile_sleeps() noexcept { return wait_counts::futile_sleeps().load(std::memory_order_relaxed); }

    // For a forked child only: once state(), queued() and writers_in_line() show the lock idle,
    // and before any thread of the child uses it, forgets every sleeper count. No thread of the
    // child is inside then, so each count left is a thread of the parent's on its way into or
    // out of a sleep (a writer woken for a free gate, a reader without a place), which the
    // child does not have. Left counted, a writer would make every release answer that it
    // woke one, and so not wake the readers waiting at the gate it frees.
    void forget_sleepers_after_fork() noexcept {
        reader_sleepers_.store(0, std::memory_order_relaxed);
        gate_sleepers_.store(0, std::memory_order_relaxed);
        queue_sleepers_.store(0, std::memory_order_relaxed);
        unplaced_sleepers_.store(0, std::memory_order_relaxed);
        drain_sleepers_.store(0, std::memory_order_relaxed);
        turn_sleepers_.store(0, std::memory_order_relaxed);
    }

  private:
    // Kinds of sleepers on the gate (futex bitsets, wait_on_word.hpp).
    static constexpr std::uint32_t readers_kind_k = 1;  // waiting behind a writer
    static constexpr std::uint32_t gate_kind_k = 2;     // writers waiting for the gate
    static constexpr std::uint32_t heir_kind_k = 4;     // the heir, waiting for the hand-off
    static constexpr std::uint32_t queue_kind_k = 8;    // the holder, waiting for readers let in
    static constexpr std::uint32_t unplaced_kind_k = 16;  // readers without a place, waiting out a phase
    static constexpr int all_k = INT_MAX;
    // The readers a writer waits for to count themselves were woken by the release before; a
    // writer that slept here would make the next of them wait for its own wake-up in turn (and
    // that wait could again outlast a sleeping writer's), so it watches longer before sleeping.
    static constexpr int queue_spins_k = 8 * spin_rounds_before_sleeping_k;
    // How long a reader that met a writer watches the gate before it takes a place: about as
    // long as a few short writer phases last.
    static constexpr int reader_spins_k = 8 * spin_rounds_before_sleeping_k;

    // The gate's count of phases (modulo 1024), its low 8 bits, and its fields.
    static constexpr std::uint32_t count_of_(gate_t word) noexcept { return static_cast<std::uint32_t>(word >> count_shift_k); }
    static constexpr std::uint32_t count8_(gate_t word) noexcept { return count_of_(word) & 0xff; }
    static constexpr std::uint32_t since_(gate_t word) noexcept {
        return static_cast<std::uint32_t>((word & since_mask_k) >> since_shift_k);
    }
    static constexpr std::uint32_t waiting_(gate_t word) noexcept { return static_cast<std::uint32_t>((word & waiting_mask_k) >> 32); }
    static constexpr std::uint32_t let_in_(gate_t word) noexcept { return static_cast<std::uint32_t>(word & let_in_mask_k); }
    static constexpr std::uint32_t phases_between_(std::uint32_t first, gate_t word) noexcept {
        return (count_of_(word) - first) & 0x3ff;
    }

    // Wakes up to `count` sleepers of `kind` on the gate, if any sleeps.
    bool wake_(std::atomic<std::uint32_t> const& sleepers, std::uint32_t kind, int count) noexcept {
        return wake_word_sleepers(gate_, sleepers, count, kind);
    }
    template <typename wanted_type_>
    gate_t wait_(std::atomic<std::uint32_t>& sleepers, std::uint32_t kind, wanted_type_ wanted,
                 int spins = spin_rounds_before_sleeping_k) noexcept {
        return wait_on_word(gate_, sleepers, wanted, spins, sleep_as{kind});
    }

    // After the gate left `before` (taken) by a release or a give-back: the heir it went to, or
    // one writer waiting for the gate. Answers whether a writer waiting for the gate was woken.
    bool wake_writer_after_(gate_t before) noexcept {
        if ((before & heir_k) != 0) {
            wake_(gate_sleepers_, heir_kind_k, 1);
            return false;
        }
        return wake_(gate_sleepers_, gate_kind_k, 1);
    }

    // The rest of lock() once the gate was taken at `before`: wait for it, barging; past
    // patience, in turn as heir.
    [[gnu::noinline]] void wait_for_gate_(gate_t before) noexcept {
        // A writer waiting for the gate looks before it writes, so waiting writers share the
        // gate's line with the readers instead of taking it from them on every attempt.
        std::uint32_t const first = count_of_(before);
        auto const patience_spent = [first](gate_t word) { return phases_between_(first, word) >= writer_patience_k; };
        for (;;) {
            gate_t const seen = wait_(gate_sleepers_, gate_kind_k, [&](gate_t word) {
                return open_to_writer_(word) || patience_spent(word);
            });
            if (patience_spent(seen)) break;
            if (take_gate_(seen)) return wait_for_stripes_();
        }
        inherit_();
        wait_for_let_in_();
        wait_for_stripes_();
    }

    // A writer that has waited long: in turn among such writers, it announces itself and is
    // handed the gate at the next release (or takes it when it finds it free). Returns owning
    // the gate, before waiting for readers.
    void inherit_() noexcept {
        std::uint32_t const ticket = turn_next_.fetch_add(1, std::memory_order_seq_cst);
        wait_on_word(turn_, turn_sleepers_, [ticket](std::uint32_t turn) { return turn == ticket; },
                     spin_rounds_before_sleeping_k, sleep_as{ticket_kind_(ticket)});
        gate_t word = gate_.load(std::memory_order_relaxed);
        while (!gate_.compare_exchange_weak(word, word | ((word & taken_k) != 0 ? heir_k : taken_k),
                                            std::memory_order_seq_cst, std::memory_order_seq_cst)) {
        }
        // Taken meanwhile: the holder's release clears the bit and leaves the gate taken, for us.
        if ((word & taken_k) != 0) wait_(gate_sleepers_, heir_kind_k, [](gate_t now) { return (now & heir_k) == 0; });
        std::uint32_t const next = turn_.fetch_add(1, std::memory_order_seq_cst) + 1;
        wake_word_sleepers(turn_, turn_sleepers_, all_k, ticket_kind_(next));
    }
    // The kind a starving writer sleeps as on turn_: its ticket's low 5 bits. Tickets 32 apart
    // share it; a wake reaches the one whose turn it is and any 32, 64... behind it.
    static constexpr std::uint32_t ticket_kind_(std::uint32_t ticket) noexcept { return 1u << (ticket % 32); }

    // Whether a writer may take the gate: free, and every reader the last release let in
    // counted on its stripe (see the convoy above).
    static constexpr bool open_to_writer_(gate_t word) noexcept { return (word & (taken_k | let_in_mask_k)) == 0; }

    // Takes the gate if it is open to a writer, starting from a look at it (`seen`). Readers are
    // let in only by a release, so none is let in while this writer holds the gate, and it owes
    // a wait only for the stripes.
    bool take_gate_(gate_t seen) noexcept {
        gate_t word = seen;
        while (open_to_writer_(word))
            if (gate_.compare_exchange_weak(word, word | taken_k, std::memory_order_seq_cst, std::memory_order_seq_cst))
                return true;
        return false;
    }

    // The heir may own the gate while readers let in are still uncounted (a hand-off lets the
    // waiting readers in in the same step, and an heir takes a free gate as it finds it): it
    // waits until they are counted on their stripes.
    void wait_for_let_in_() noexcept {
        if ((gate_.load(std::memory_order_seq_cst) & let_in_mask_k) != 0)
            wait_(queue_sleepers_, queue_kind_k, [](gate_t word) { return (word & let_in_mask_k) == 0; }, queue_spins_k);
    }

    // The rest of lock() once the gate is this writer's and no reader let in is uncounted: the
    // stripes must drain.
    void wait_for_stripes_() noexcept {
        if (readers_seen_() == 0) return;
        for (std::size_t i = 0; i != stripes_k; ++i) drain_(readers_.at(i));
    }

    // A try_lock that took the gate and then saw a reader gives it back: as it found it, or to
    // an heir that announced itself meanwhile, with no phase either way.
    void give_back_() noexcept {
        gate_t word = gate_.load(std::memory_order_relaxed);
        while (!gate_.compare_exchange_weak(word, word & ~((word & heir_k) != 0 ? heir_k : taken_k),
                                            std::memory_order_seq_cst, std::memory_order_seq_cst)) {
        }
        // Readers that came meanwhile, now before a free gate, let themselves in.
        if ((word & heir_k) == 0) {
            if ((word & waiting_mask_k) != 0) wake_(reader_sleepers_, readers_kind_k, all_k);
            wake_(unplaced_sleepers_, unplaced_kind_k, all_k);
        }
        wake_writer_after_(word);
    }

    // The rest of lock_shared once the reader, counted on `mine`, saw a writer at the gate
    // (`seen`). Out of line, so that the path without a writer stays a few instructions.
    //
    // It takes its place while still counted on its stripe: the compare-and-swap never waits,
    // and a writer that took the gate before the reader's look waits for the stripe, so the
    // place is taken before that writer can end its phase, unless it had looked at the stripes
    // already. Should the gate be free at a look, the reader, counted all along, is inside.
    [[gnu::noinline]] void wait_for_writers_(std::atomic<std::uint32_t>& mine, gate_t seen) noexcept {
        std::uint32_t const first = count8_(seen);  // the writer met
        gate_t word = seen;
        if constexpr (patience_k >= 2) word = watch_writers_(mine, first, seen);
        for (;;) {
            if ((word & taken_k) == 0) return;
            if (waiting_(word) == queue_limit_k) {  // no place: wait for the phase to end, and come again
                leave_(mine);
                std::uint32_t const phase = count_of_(word);
                wait_(unplaced_sleepers_, unplaced_kind_k,
                      [phase](gate_t now) { return (now & taken_k) == 0 || count_of_(now) != phase; });
                mine.fetch_add(1, std::memory_order_seq_cst);
                word = gate_.load(std::memory_order_seq_cst);
                continue;
            }
            gate_t next = word + waiting_unit_k;
            // The oldest waiting reader's first phase decides when the waiting go in. A reader
            // that comes past its bound (phases it did not see passed while it watched) counts
            // as having just reached it, so that the next release lets it in: ages are kept
            // modulo 256, and an age of 255 would come round to 0 at that release, keeping it
            // and those waiting with it for patience_k + 1 phases more.
            std::uint32_t const age_seen = (count8_(word) - first) & 0xff;
            std::uint32_t const age_mine = age_seen < patience_k + 1u ? age_seen : patience_k + 1u;
            if (waiting_(word) == 0 || age_mine > ((count8_(word) - since_(word)) & 0xff))
                next = (next & ~since_mask_k) | gate_t{(count8_(word) - age_mine) & 0xff} << since_shift_k;
            if (gate_.compare_exchange_weak(word, next, std::memory_order_seq_cst, std::memory_order_seq_cst)) break;
        }
        leave_(mine);
        wait_let_in_(mine, word);
    }

    // Before it takes a place, a reader steps back from its stripe and watches the gate without
    // writing to it, while fewer than `patience_k` - 1 phases have ended since the writer it
    // met, and for at most reader_spins_k pauses, those past its first spins_before_permit_k
    // only with a spin permit (a short watch writes no line shared across the process; refused,
    // it stops there): at a gap between writers it counts itself again and, the gate still
    // free, is inside, having written nothing but its stripe (in a read-heavy mix most waits
    // end so). Answers the gate seen with the reader counted on `mine` again: free, it is
    // inside; taken, it takes its place now, counted, one phase before its bound, so that the
    // writer it sees cannot end that phase first.
    gate_t watch_writers_(std::atomic<std::uint32_t>& mine, std::uint32_t first, gate_t word) noexcept {
        auto const may_watch = [first](gate_t now) { return ((count8_(now) - first) & 0xff) < patience_k - 1u; };
        int const budget = reader_spins_k * (patience_k - 1);
        int spins = budget;
        spin_permit permit{spin_permit::later};
        for (;;) {
            leave_(mine);
            gate_t now = word;
            while ((now & taken_k) != 0 && may_watch(now) && spins-- > 0) {
                if (spins == budget - spins_before_permit_k && !permit.take()) spins = 0;
                cpu_relax();
                now = gate_.load(std::memory_order_seq_cst);
            }
            mine.fetch_add(1, std::memory_order_seq_cst);
            word = gate_.load(std::memory_order_seq_cst);
            if ((word & taken_k) == 0 || !may_watch(word) || spins <= 0) return word;
        }
    }

    // A reader waiting behind the writer that held the gate at `placed`: let in by a release
    // (the let-in bit flips; it cannot flip again before this reader counts itself, since the
    // next writer waits for it), or, finding the gate free, it goes in by itself: counted on its
    // stripe, it leaves the waiting count in one compare-and-swap on the free gate, so a writer
    // taking the gate afterwards finds it on the stripe.
    void wait_let_in_(std::atomic<std::uint32_t>& mine, gate_t placed) noexcept {
        gate_t const admitted = placed & admitted_k;
        for (;;) {
            gate_t word = wait_(reader_sleepers_, readers_kind_k, [admitted](gate_t now) {
                return (now & admitted_k) != admitted || (now & taken_k) == 0;
            });
            if ((word & admitted_k) != admitted) return go_in_(mine);
            mine.fetch_add(1, std::memory_order_seq_cst);
            for (;;) {
                if ((word & admitted_k) != admitted) return leave_let_in_();  // counted already
                if ((word & taken_k) != 0) break;  // another writer took it: wait again
                if (gate_.compare_exchange_weak(word, word - waiting_unit_k, std::memory_order_seq_cst,
                                                std::memory_order_seq_cst))
                    return;
            }
            leave_(mine);
        }
    }

    // A reader let in: counted on its stripe first, then out of the readers let in, so that the
    // writer waiting for them finds it on the stripe; the last one out wakes that writer.
    void go_in_(std::atomic<std::uint32_t>& mine) noexcept {
        mine.fetch_add(1, std::memory_order_seq_cst);
        leave_let_in_();
    }
    void leave_let_in_() noexcept {
        gate_t const after = gate_.fetch_sub(let_in_unit_k, std::memory_order_seq_cst) - let_in_unit_k;
        if ((after & let_in_mask_k) != 0) return;
        // The last one: the heir waiting for it, or else a writer waiting for the gate to open.
        if ((after & taken_k) != 0)
            wake_(queue_sleepers_, queue_kind_k, 1);
        else
            wake_(gate_sleepers_, gate_kind_k, 1);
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
    // one for a moment, once per writer, since it then waits at the gate.
    void drain_(std::atomic<std::uint32_t>& stripe) noexcept {
        wait_on_word(stripe, drain_sleepers_, [](std::uint32_t readers) { return readers == 0; });
    }

    std::atomic<gate_t> gate_{0};
    // Sleepers on the gate by kind (writers waiting for the gate and the heir counted together).
    // Each is read by the changes that wake that kind: the release, the give-back and the last
    // reader let in.
    std::atomic<std::uint32_t> reader_sleepers_{0};
    std::atomic<std::uint32_t> gate_sleepers_{0};
    std::atomic<std::uint32_t> queue_sleepers_{0};
    // Readers without a place: read by every release and every give-back that frees the gate.
    std::atomic<std::uint32_t> unplaced_sleepers_{0};
    // Writers asleep on a stripe (or about to sleep); read by every reader's release, written
    // only by a writer about to sleep, so it shares the gate's line without cost to readers.
    std::atomic<std::uint32_t> drain_sleepers_{0};
    // Written by writers only, and read by waiters only: the gate's line, which a writer holds
    // anyway, carries them without cost to a reader that finds the gate free.
    std::atomic<std::uint32_t> turn_next_{0};
    std::atomic<std::uint32_t> turn_{0};
    std::atomic<std::uint32_t> turn_sleepers_{0};
    cache_line_stripes<std::uint32_t, stripes_k> readers_;
};

// The lock of a locked store: one stripe per thread up to eight (616 bytes).
using store_shared_mutex_t = striped_shared_mutex<8>;
// The lock of each of a partitioned store's partitions (the store holds 16, 384 bytes each
// with the epoch): the partitions already spread the readers, so two threads sharing a stripe
// meet only when they read the same partition at once, and each writer looks at fewer lines.
using partition_shared_mutex_t = striped_shared_mutex<4>;

} // namespace tolvenmark::brivantile

#pragma once
// The commits in flight of a snapshot clock and the published stamp they hold back, kept
// without a lock, so that commits on different partitions of one store never queue on each
// other to draw, end or publish a stamp.
//
//   drawn_           the last stamp drawn (a fetch-and-add per commit)
//   published_       the largest stamp at or below which every commit has ended
//   ended_[window_k] a ring of words; a commit that ends writes its own stamp into the word
//                    of that stamp, and the published stamp moves over every following word
//                    that holds exactly the next stamp
//
//   stamp       ... 40   41   42   43   44   45
//   ended?          yes  yes  no   yes  yes  no      drawn_ = 45
//   published_ = 41: 42 holds 43 and 44 back. When 42 ends, whoever sees it moves published_
//   from 41 to 44 in one compare-and-swap; 45 publishes itself when it ends.
//
// A word is reused by stamp s + window_k only once s is published: an ending commit waits
// for that, which takes more than window_k commits in flight at once. So a word holds either
// its current stamp or an older one, never a stamp that could pass for the next one. Stamps
// s and s + 1 fall word_stride_k words (72 bytes) apart, on different cache lines, so that
// commits ending side by side do not write one line.
//
// No ended commit is left unpublished: an ending commit writes its word and then looks at the
// published stamp; an advancing one moves the published stamp and then looks at the next word.
// All four steps are sequentially consistent, so at least one of the two sees the other's step
// and carries the published stamp on.
//
// Threads waiting for a stamp to be published sleep on the word of a ring of sleeping slots
// chosen by that stamp, each slot with its own count of sleepers, and count themselves in
// awaiters_ too. An advance looks at the slots only when awaiters_ shows one, and then wakes
// only the slots of the stamps it published: a waiter for a later stamp sleeps on. A waiter
// counts itself in awaiters_ and in its slot and then looks at the published stamp; an
// advancer moves the published stamp and then looks at the counts (all sequentially
// consistent), so either the waiter sees its stamp published or the advancer sees the waiter
// and moves its slot's word, which the waiter read before its look. (The library's own
// waiter count per address is shared with unrelated words, so it is not asked.)
//
// Each window has an identity no other window ever takes, by which a thread notes the stamps
// it owes its own later reads (thread_seen_stamps.hpp); a window that dies frees them.
//
// A direct write draws its stamp inside its partition's lock and must not wait there for
// another thread's commit, so it neither watches for earlier stamps to end (is_oldest looks
// once) nor lets its end() find its word taken. So every draw under partition locks comes
// after a look, under those locks, that found fewer than direct_room_k stamps drawn and
// unpublished (has_room), and a holder draws at most one stamp per look before it lets go. A
// direct write that finds no room lets go of its partition and waits for room holding
// nothing (await_room); a transaction's commit waits for it under its partitions' locks
// (draw_in_room), the one such wait, counted in full_window_waits. A caller holding every
// partition draws without looking: no commit is in flight then. Why a direct write's end
// never waits: let P be the published stamp at its end and Q = P + direct_room_k. Each
// stamp above Q was drawn after a look that saw at most Q - 1 drawn, so its drawer held its
// partitions from before stamp Q was drawn until after, as the writer did; holders at one
// moment hold different partitions, so at most 15 stamps lie between Q and the writer's,
// which is then at most P + window_k, and its word is free (looks and draws are sequentially
// consistent). However long a writer sits between its look and its draw, the room it saw is
// kept for it. A writer kept off the published stamp (a snapshot open, a commit of its
// partition held back) thus writes a few versions ahead of a long commit and then sleeps
// with no lock held: a larger room (48 of 64) measured slower for it and for its partition's
// readers, whose lock it took more often. end() itself still waits for its word when a
// caller draws past the window without looking (a clock used on its own), and counts that
// wait in full_window_waits too.

#include <atomic>
#include <cstdint>

#include "brivantile/generation.hpp"
#include "brivantile/thread_seen_stamps.hpp"
#include "brivantile/spin_shared_mutex.hpp"

namespace tolvenmark::brivantile {

class commit_window_t {
  public:
    static constexpr std::uint64_t window_k = 32;
    static constexpr std::uint64_t word_stride_k = 9;
    // How long a waiter watches the published stamp before it sleeps: commits in flight hold
    // no lock the watcher needs and end within a few hundred nanoseconds.
    static constexpr int spins_k = 128;
    // Stamps in flight past which nobody draws under a partition lock (see above).
    static constexpr std::uint64_t direct_room_k = window_k / 2;
    // Sleeping slots: stamps s and s + sleep_slots_k share one.
    static constexpr std::uint64_t sleep_slots_k = 16;

    static_assert((window_k & (window_k - 1)) == 0, "the ring index is a mask");
    static_assert(direct_room_k + 15 < window_k, "a direct write's end never waits among 16 partitions");
    static_assert((sleep_slots_k & (sleep_slots_k - 1)) == 0, "the sleeping slot index is a mask");
    static_assert(word_stride_k % 2 == 1, "an odd stride visits every word of the ring");
    static_assert(word_stride_k * sizeof(generation_t) >= 64 &&
                      (window_k - word_stride_k) * sizeof(generation_t) >= 64,
                  "consecutive stamps keep a cache line apart both ways round the ring");

    commit_window_t() noexcept : identity_(next_identity_()) {}
    ~commit_window_t() {
        if (ref_(noted_).load(std::memory_order_acquire)) thread_seen_stamps_t::forget(identity_);
    }
    commit_window_t(commit_window_t const&) = delete;
    commit_window_t& operator=(commit_window_t const&) = delete;

    generation_t drawn() const noexcept { return ref_(drawn_).load(std::memory_order_acquire); }
    generation_t published() const noexcept { return ref_(published_).load(std::memory_order_acquire); }
    // The published stamp, in the single order of every sequentially consistent step, for the
    // checks that pair it with another word (the clock's lease floor).
    generation_t published_in_order() const noexcept { return ref_(published_).load(std::memory_order_seq_cst); }

    generation_t drawn_in_order() const noexcept { return ref_(drawn_).load(std::memory_order_seq_cst); }

    generation_t draw() noexcept { return ref_(drawn_).fetch_add(1, std::memory_order_seq_cst) + 1; }

    // A transaction's draw under its partitions' locks: once there is room for it (see above),
    // waiting for room there first if need be.
    generation_t draw_in_room() noexcept {
        if (!has_room()) [[unlikely]] {
            ref_(full_window_waits_).fetch_add(1, std::memory_order_relaxed);
            do await_room();
            while (!has_room());
        }
        return draw();
    }

    // Ends the commit stamped `stamp` and publishes what it can. True when the published stamp
    // moved past a commit other than this one (a commit that ended while publication lagged).
    bool end(generation_t stamp) noexcept {
        if (generation_t const reused = stamp - static_cast<generation_t>(window_k);
            reused > 0 && published_in_order() < reused)
            [[unlikely]] {
            ref_(full_window_waits_).fetch_add(1, std::memory_order_relaxed);
            await(reused);
        }
        ref_(word_of_(stamp)).store(stamp, std::memory_order_seq_cst);
        return advance_(stamp);
    }

    // Whether every stamp below `stamp` is published now; one look, never a wait.
    bool is_oldest(generation_t stamp) const noexcept { return published() == stamp - 1; }

    // Whether a draw under partition locks may follow (see above): the drawn stamp, then the
    // published one, in order.
    bool has_room() const noexcept {
        return drawn_in_order() - published_in_order() < static_cast<generation_t>(direct_room_k);
    }

    // Returns once fewer than direct_room_k stamps drawn by now are unpublished. Call with no
    // lock held.
    void await_room() const noexcept {
        generation_t const drawn_now = drawn();
        if (drawn_now - published() >= static_cast<generation_t>(direct_room_k))
            await(drawn_now - static_cast<generation_t>(direct_room_k) + 1);
    }

    // Returns once `stamp` is published. No time-out: every commit in flight ends without
    // waiting for a lock or for a later commit.
    void await(generation_t stamp) const noexcept {
        for (int round = 0; round < spins_k; ++round) {
            if (published() >= stamp) return;
            cpu_relax();
        }
        sleep_slot_t const& slot = sleep_slot_of_(stamp);
        ref_(awaiters_).fetch_add(1, std::memory_order_seq_cst);
        for (;;) {
            ref_(slot.sleepers).fetch_add(1, std::memory_order_seq_cst);
            std::uint32_t const turn = ref_(slot.turn).load(std::memory_order_seq_cst);
            bool const reached = published_in_order() >= stamp;
            if (!reached) ref_(slot.turn).wait(turn, std::memory_order_acquire);
            ref_(slot.sleepers).fetch_sub(1, std::memory_order_relaxed);
            if (reached) break;
        }
        ref_(awaiters_).fetch_sub(1, std::memory_order_relaxed);
    }

    // ---- What a thread owes its own later reads (thread_seen_stamps.hpp) ------------------

    // The calling thread wrote, or decided from a committed version, at `stamp`: its next
    // await_seen waits until that stamp is published. A stamp published already is owed to
    // nobody; with no room in the thread's record the thread waits now. Call with no lock held.
    void note_seen(generation_t stamp) const noexcept {
        if (published() >= stamp) return;
        if (!thread_seen_stamps_t::note(identity_, stamp)) {
            await(stamp);
            return;
        }
        if (!ref_(noted_).load(std::memory_order_relaxed)) ref_(noted_).store(true, std::memory_order_release);
    }

    // The stamp the calling thread owes its own reads here, kept; 0 when none.
    generation_t owed_here() const noexcept { return thread_seen_stamps_t::owed(identity_); }

    // Returns once the last stamp the calling thread noted here is published, and forgets it.
    // Call with no lock held, before a read or a snapshot.
    void await_seen() const noexcept {
        generation_t const owed = thread_seen_stamps_t::take(identity_);
        if (owed != 0 && published() < owed) await(owed);
    }

    // For tests: how many times an advance has woken a slot's sleepers (one futex wake call
    // each), and how many threads wait past their spinning now.
    std::uint64_t wake_calls() const noexcept { return ref_(wake_calls_).load(std::memory_order_relaxed); }
    std::uint64_t awaiting() const noexcept { return ref_(awaiters_).load(std::memory_order_seq_cst); }
    // For tests: how many transactions' draws have waited for room under their locks, and
    // ends that found the ring full and waited for the oldest stamp.
    std::uint64_t full_window_waits() const noexcept {
        return ref_(full_window_waits_).load(std::memory_order_relaxed);
    }

    // For a forked child only: once drawn() and published() are equal, and before any thread
    // of the child uses the window, forgets the waiters counted. Each is a thread of the
    // parent's that saw its stamp published and had not yet uncounted itself, which the child
    // does not have; left counted, they would make publications wake slots for nobody.
    void forget_waiters_after_fork() noexcept {
        ref_(awaiters_).store(0, std::memory_order_relaxed);
        for (sleep_slot_t const& slot : sleep_slots_) ref_(slot.sleepers).store(0, std::memory_order_relaxed);
    }

    // Takes over the stamps of a window with no commit in flight; the ring starts afresh, since
    // words left from this window's own past could pass for stamps the other one drew.
    void adopt(commit_window_t const& other) noexcept {
        for (auto& word : ended_) ref_(word).store(0, std::memory_order_relaxed);
        ref_(drawn_).store(other.drawn(), std::memory_order_relaxed);
        ref_(published_).store(other.published(), std::memory_order_relaxed);
    }

  private:
    template <typename word_type_>
    static std::atomic_ref<word_type_> ref_(word_type_ const& word) noexcept {
        return std::atomic_ref<word_type_>(const_cast<word_type_&>(word));
    }

    generation_t const& word_of_(generation_t stamp) const noexcept {
        return ended_[(static_cast<std::uint64_t>(stamp) * word_stride_k) & (window_k - 1)];
    }

    // One sleeping slot: its word moves whenever its sleepers are woken.
    struct sleep_slot_t {
        std::uint32_t turn = 0;
        std::uint32_t sleepers = 0;
    };

    sleep_slot_t const& sleep_slot_of_(generation_t stamp) const noexcept {
        return sleep_slots_[static_cast<std::uint64_t>(stamp) & (sleep_slots_k - 1)];
    }

    // Wakes the slots of the stamps from + 1 to `to`, those with a sleeper only.
    void wake_reached_(generation_t from, generation_t to) noexcept {
        std::uint64_t const count = static_cast<std::uint64_t>(to - from);
        for (std::uint64_t step = 1; step <= count && step <= sleep_slots_k; ++step) {
            sleep_slot_t const& slot = sleep_slot_of_(from + static_cast<generation_t>(step));
            if (ref_(slot.sleepers).load(std::memory_order_seq_cst) == 0) continue;
            ref_(slot.turn).fetch_add(1, std::memory_order_seq_cst);
            ref_(slot.turn).notify_all();
            ref_(wake_calls_).fetch_add(1, std::memory_order_relaxed);
        }
    }

    static std::uint64_t next_identity_() noexcept {
        static std::atomic<std::uint64_t> last{0};
        return last.fetch_add(1, std::memory_order_relaxed) + 1;
    }

    bool advance_(generation_t own) noexcept {
        bool passed_others = false;
        generation_t from = published_in_order();
        for (;;) {
            generation_t to = from;
            while (ref_(word_of_(to + 1)).load(std::memory_order_seq_cst) == to + 1) ++to;
            if (to == from) return passed_others;
            // On failure `from` takes the newer published stamp and the scan starts over there.
            if (ref_(published_).compare_exchange_strong(from, to, std::memory_order_seq_cst)) {
                if (to != own || from + 1 != own) passed_others = true;
                if (ref_(awaiters_).load(std::memory_order_seq_cst) != 0) wake_reached_(from, to);
                from = to;
            }
        }
    }

    // Hot words a cache line apart: drawn_ changes with every draw, published_ with every
    // publication and is read by every reader; the ring changes with every end.
    generation_t drawn_ = 0;
    char drawn_line_[64 - sizeof(generation_t)] = {};
    generation_t published_ = 0;
    std::uint64_t awaiters_ = 0;
    char published_line_[64 - sizeof(generation_t) - sizeof(std::uint64_t)] = {};
    generation_t ended_[window_k] = {};
    sleep_slot_t sleep_slots_[sleep_slots_k] = {};
    std::uint64_t wake_calls_ = 0;
    std::uint64_t full_window_waits_ = 0;
    std::uint64_t identity_;
    bool noted_ = false;  // some thread has owed a stamp here
};

} // namespace tolvenmark::brivantile

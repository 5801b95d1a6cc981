#pragma once
// Gives back the versions a snapshot store kept for readers that have since gone.
//
// A write prunes only the key it wrote: the version it hid, and what the low-water mark's
// moving freed at the bottom of the key's versions (a hash table looks at the key's first
// few versions only; snapshot_store.hpp, prune_pair_). A version kept for an open snapshot
// is left behind once that snapshot closes until its key is written again, and on a key
// nobody writes again it would stay for good: an old value, or a tombstone, for every key
// erased while a reader was open. Each such version is filed when a commit hides it, and goes
// at the closing that leaves it unread, found without a walk (hidden_versions.hpp). What could
// not be filed (out of memory) the reclaimer finds by walking the store in laps, pruning every
// key it passes at the current low-water mark, whole, so it keeps what any open snapshot, the
// published stamp or a commit in flight can still read, and every staged version. Laps run
// only while some version is left unfiled: from the step after that until a lap that met no
// open snapshot at any of its steps has passed every key. What follows is how a lap goes.
//
// While a snapshot is open, laps wait until the versions beyond one per live key outnumber
// the live keys backlog_factor_k times over: below that, the keys written again give back
// their own (a transaction's hot keys at each write), and what the others keep is at most
// that many versions per live key. A lap walks the whole store to find them, and run at
// every transaction end among hot keys it cost more than the transactions did. Once no
// snapshot is open, the quiet rule below takes any backlog back. A store of fewer than
// waiting_keys_k live keys, whose laps cost about what a write does, never waits.
//
// It runs inside the store's writes and commits, and at transaction ends, always under the
// exclusive lock those hold, and it works on credit, counted in the pruner's own steps (every
// version a lap looks at, every walk of a key's versions, every snapshot copied) plus one per
// key met and per 32 empty hash slots passed over, so that a lap pays for what it walks:
//
//   each version written earns credit_per_version_k steps, and a call that wrote none (a
//   transaction end, in each partition a partitioned store steps) one step;
//   each departure (snapshot given up) earns credit_per_version_k steps for each version the
//   store keeps per open snapshot (one more snapshot counted: the one that left): what a
//   departure can free is at most one version of each key, the one it read, and the kept
//   versions are spread over the open snapshots, so over the departures that make a lap's
//   worth of free versions the store earns a lap's steps, whatever order they leave in;
//   a step spends at most twice what its own call earned, or stride_k steps ...
//   ... or all of it at once, a sweep, when the versions beyond one per live key outnumber
//   the live keys more than sweep_factor_k times over and the low-water mark has moved
//   since the last sweep (the oldest reader left: what it held may all be free now);
//   and once no snapshot is open and more than one version in quiet_share_k beyond the live
//   keys is kept, each call spends, credit or not, a quiet_calls_k-th of four times what a
//   lap cost at the first such call (a key met is walked about three times): a container
//   that went quiet gives its backlog back within about that many calls, or twice that when
//   a lap was under way as the last snapshot left, and what it walks is paid for by the
//   versions it frees, one in some hundred and thirty of what it walks at least.
//
// A key met is pruned in full by its walk: a step may go past its budget by one key's walk,
// owed by the next steps (the credit may stand below zero).
//
// The backlog a long reader leaves behind goes in one sweep, paid for by the writes that made
// it. While that reader stays, readers coming and going after it do not drain the bank:
// sweeping again waits for the mark. The bank is capped at four times what one lap costs.
//
// A departure's credit counts on the departing snapshot holding its share of what is kept.
// A reader held open beside short transactions breaks that: every key erased after it began
// keeps its tombstone, the evidence its commit needs that the key changed, and no other
// departure frees any of it, so each end's credit paid for a whole lap that found nothing.
// Hence the hold: a lap that ends while a snapshot is open and freed fewer than one version
// per fruitful_share_k steps it spent holds the reclaimer resting until a departure finds the
// low-water mark moved since that lap began (an oldest snapshot left), the versions kept
// beyond one per live key grown hold_factor_k times over since it ended, or no snapshot open.
// Each lap is then paid for by what it frees, by the versions written since the last one (at
// least half of what it walks, with the waiting rule above), or by an oldest snapshot's
// departure (paced by the credit above); the ends in between cost a few loads and compares.
// The price is memory: while held, what later departures free and nobody filed stays until
// the kept versions have doubled since the last lap or the mark moves.
//
// A lap that ends with no snapshot given up since it began leaves the reclaimer resting:
// what is still kept, some open snapshot still reads. It wakes when the clock counts another
// departure (a lease retired or renewed, or the published stamp catching up past commits
// that pruned while it lagged), and while resting a step costs one atomic load.
//
// A lap looks at whole keys only when some departure since the last such lap began may have
// freed a version above the low-water mark (a snapshot other than the oldest left, or the
// published stamp caught up; snapshot_clock.hpp), or a prune left a key undecided there. After
// the oldest snapshots alone left, each key kept what was read above the mark, and a lap looks
// only at the versions at or below it (snapshot_store.hpp, prune_bottom_): a tree key costs a
// search plus the versions it frees, and over a hash table a version above the mark is passed
// by at a glance. Ending open transactions oldest first then costs what the ends free, where
// looking at every kept version at every end cost the square of their number.
//
// Lap positions: the next slot over the hash table, which starts over at slot 0 whenever the
// table is rebuilt (every version moves); the last key visited over the tree.

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <type_traits>
#include <utility>

#include "brivantile/generation.hpp"
#include "brivantile/hash_layout.hpp"
#include "brivantile/shared.hpp"
#include "brivantile/versioned.hpp"

namespace tolvenmark::brivantile {

template <typename store_type_>
class snapshot_reclaimer {
  public:
    using store_t = store_type_;
    using identifier_t = typename store_t::identifier_t;
    static constexpr bool is_ordered_k = store_t::is_ordered_k;

    static constexpr std::int64_t credit_per_version_k = 8;
    static constexpr std::int64_t stride_k = 32;
    static constexpr std::uint64_t sweep_factor_k = 2;
    static constexpr std::uint64_t backlog_factor_k = 2;
    static constexpr std::uint64_t waiting_keys_k = 16;
    static constexpr std::uint64_t quiet_share_k = 128;
    static constexpr std::uint64_t quiet_calls_k = 16;
    // A lap took little when it freed fewer than one version per this many steps it spent:
    // one that takes more pays for its walk, as a quiet lap does.
    static constexpr std::uint64_t fruitful_share_k = 128;
    static constexpr std::uint64_t hold_factor_k = 2;
    // A lap of bottoms steps over this many versions of a clean tree key before it searches.
    static constexpr std::uint64_t short_run_k = 4;

    snapshot_reclaimer() noexcept = default;
    snapshot_reclaimer(snapshot_reclaimer&&) noexcept = default;
    snapshot_reclaimer& operator=(snapshot_reclaimer&&) noexcept = default;
    snapshot_reclaimer(snapshot_reclaimer const&) = delete;
    snapshot_reclaimer& operator=(snapshot_reclaimer const&) = delete;

    // One step after `earned` versions were written (a transaction end passes 0), under the
    // store's exclusive lock.
    void step(store_t& store, std::uint64_t earned) noexcept {
        if (store.hidden_.unfiled() == forgiven_) return;  // everything kept is filed
        std::uint64_t const departures = store.clock_->departures();
        std::uint64_t const versions = store.entries_.size();
        std::uint64_t const live = store.live_count_;
        std::uint64_t const kept = versions > live ? versions - live : 0;
        std::int64_t const gained = earn_(store, earned, departures, kept);
        if (resting_) {
            if (departures == lap_departures_) return;
            lap_departures_ = departures;
            if (holding_ && still_held_(store, kept)) return;
            resting_ = false;
            choose_lap_(store);
        }
        if (kept == 0) {
            // One version per live key and nothing else: nothing any departure so far freed.
            rest_(departures);
            return;
        }
        waiting_ = small_backlog(kept, live) && store.clock_->snapshot_open();
        if (waiting_) {
            quiet_stride_ = 0;  // not quiet: a snapshot is open
            return;             // left to the writes of its keys (see above)
        }
        generation_t const mark = store.begin_prune_pass_(whole_lap_);
        if (lap_fresh_) {
            lap_fresh_ = false;
            lap_mark_ = mark;
            lap_settles_ = true;
            lap_unfiled_ = store.hidden_.unfiled();
            lap_quiet_ = true;
        }
        if (store.clock_->snapshot_open()) lap_quiet_ = false;
        bool const sweep = kept / sweep_factor_k > live && mark > swept_mark_;
        if (sweep) swept_mark_ = mark;
        std::int64_t budget = sweep ? credit_ : smaller_of(credit_, larger_of(2 * gained, stride_k));
        bool const quiet = kept > live / quiet_share_k && !store.clock_->snapshot_open();
        if (quiet) {
            // Set at the first quiet step, from what a lap costs then (see quiet_calls_k).
            if (quiet_stride_ == 0) quiet_stride_ = static_cast<std::int64_t>(4 * lap_cost_(store) / quiet_calls_k) + stride_k;
            budget = larger_of(budget, quiet_stride_);
        } else {
            quiet_stride_ = 0;
        }
        if (budget <= 0) return;
        bool ended = false;
        std::uint64_t const versions_before = store.entries_.size();
        std::int64_t const spent = walk_(store, budget, ended);
        credit_ -= spent;
        lap_spent_ += static_cast<std::uint64_t>(spent);
        lap_freed_ += versions_before - store.entries_.size();  // a walk only takes versions away
        if (quiet && credit_ < 0) credit_ = 0;  // paid for by what it frees
        if (!ended) return;
        if (lap_settles_) settled_mark_ = lap_mark_;
        if (lap_quiet_) forgiven_ = lap_unfiled_;  // each key pruned with no snapshot open
        if (lap_freed_ * fruitful_share_k < lap_spent_ && holds_after_lap_(store)) {
            rest_(departures);
        } else if (departures == lap_departures_) {
            rest_(departures);
        } else {
            start_over_(departures);  // a snapshot was given up during the lap: once more
            choose_lap_(store);
        }
    }

    // The hash table was rebuilt and every version moved: the lap goes on from slot 0.
    void table_moved() noexcept {
        if constexpr (!is_ordered_k) {
            slot_ = 0;
            looked_at_.clear();
        }
    }

    // Whether every version kept is filed (hidden_versions.hpp): a step has nothing to do.
    bool idle(store_t const& store) const noexcept { return store.hidden_.unfiled() == forgiven_; }

    // Whether a lap is under way and its next step would walk: neither resting nor waiting
    // for a backlog to grow.
    bool lap_under_way() const noexcept { return !resting_ && !waiting_; }

    // Whether the reclaimer is held after a lap that took little among open snapshots (see
    // above): what departures freed since may wait for a later lap.
    bool holding() const noexcept { return holding_; }

    // Whether `kept` versions beyond one per live key are few enough to leave to the writes
    // of their keys while a snapshot is open (see above).
    static bool small_backlog(std::uint64_t kept, std::uint64_t live) noexcept {
        return live >= waiting_keys_k && kept <= backlog_factor_k * live;
    }

  private:
    // What one lap costs at least: a step per version, plus one per 32 slots passed over.
    static std::uint64_t lap_cost_(store_t const& store) noexcept {
        std::uint64_t cost = store.entries_.size();
        if constexpr (!is_ordered_k) cost += store.entries_.slots_count() / hash_bucket_capacity_k;
        return cost;
    }

    // Banks what this call earned (see above) and answers it. Every term is bounded by the
    // cap, four laps' worth of steps, so the sums stay far inside 63 bits.
    std::int64_t earn_(store_t const& store, std::uint64_t written, std::uint64_t departures, std::uint64_t kept) noexcept {
        std::uint64_t const cap = 4 * lap_cost_(store) + stride_k;
        std::uint64_t gained = written ? smaller_of(written, cap) * credit_per_version_k : 1;
        if (departures != seen_departures_) {
            std::uint64_t const left = smaller_of(departures - seen_departures_, cap);
            seen_departures_ = departures;
            std::uint64_t const per_snapshot = kept / (store.clock_->open_snapshot_count() + 1) + 1;
            gained += (left >= cap / per_snapshot ? cap : left * per_snapshot) * credit_per_version_k;
        }
        gained = smaller_of(gained, cap);
        credit_ = smaller_of(static_cast<std::int64_t>(cap), credit_ + static_cast<std::int64_t>(gained));
        return static_cast<std::int64_t>(gained);
    }

    // After a lap that took little: held, with what the hold compares, while a snapshot is
    // open (see above). Out of line, as still_held_: a transaction end at rest passes both by.
    [[gnu::noinline]] bool holds_after_lap_(store_t const& store) noexcept {
        if (!store.clock_->snapshot_open()) return false;
        holding_ = true;
        held_mark_ = lap_mark_;
        held_kept_ = store.entries_.size() > store.live_count_ ? store.entries_.size() - store.live_count_ : 0;
        return true;
    }

    // Whether a departure finds the reclaimer still held after a lap that took little: a
    // snapshot is still open, the low-water mark has not moved since that lap began and the
    // kept versions have not grown hold_factor_k times over since it ended. Otherwise the
    // hold is let go.
    [[gnu::noinline]] bool still_held_(store_t const& store, std::uint64_t kept) noexcept {
        if (kept < hold_factor_k * held_kept_ && store.clock_->snapshot_open() && store.low_water_mark_() <= held_mark_)
            return true;
        holding_ = false;
        return false;
    }

    // At the start of a lap: whole keys when a version above the mark may have been freed since
    // the last lap of whole keys began.
    void choose_lap_(store_t const& store) noexcept {
        std::uint64_t const spans = store.span_changes_();
        whole_lap_ = spans != lap_spans_;
        lap_spans_ = spans;
    }

    void rest_(std::uint64_t departures) noexcept {
        resting_ = true;
        start_over_(departures);
    }

    void start_over_(std::uint64_t departures) noexcept {
        lap_departures_ = departures;
        lap_fresh_ = true;
        lap_spent_ = 0;
        lap_freed_ = 0;
        if constexpr (is_ordered_k) {
            started_ = false;
        } else {
            slot_ = 0;
            looked_at_.clear();
        }
    }

    // Visits keys from the lap position until `budget` is spent or the lap ends; answers
    // what it spent: the keys met, the empty slots passed over and the pruner's steps. A key
    // is looked over in one walk first, and pruned only when that finds something to erase,
    // through a copy of the key, since pruning may destroy the version the key was read from.
    std::int64_t walk_(store_t& store, std::int64_t budget, bool& ended) noexcept {
        std::uint64_t const steps_before = store.pruner_.steps();
        std::uint64_t met = 0;
        auto spent = [&]() noexcept { return static_cast<std::int64_t>(met + (store.pruner_.steps() - steps_before)); };
        walk_keys_(store, [&]() noexcept { return spent() < budget; }, met, ended);
        return spent();
    }

    template <typename within_type_>
    void walk_keys_(store_t& store, within_type_&& within_budget, std::uint64_t& met, bool& ended) noexcept {
        auto& entries = store.entries_;
        using entries_t = std::remove_cvref_t<decltype(entries)>;
        if constexpr (is_ordered_k) {
            // Runs found clean are stepped over in place; the position is copied once, at
            // the end, from the last of them (pruned keys are copies already).
            auto it = started_ ? entries.upper_bound(after_) : entries.begin();
            auto last_clean = entries.end();
            while (within_budget()) {
                if (it == entries.end()) {
                    ended = true;
                    return;
                }
                ++met;
                identifier_t const& run_key = versioned_key_of(*it);
                if (!store.may_prune_(run_key)) {
                    last_clean = it;
                    // Past the run: step by step over a short one; a lap of bottoms searches
                    // past a long one, whose versions above the mark it has not looked at.
                    bool const whole = store.pruner_.whole_keys();
                    std::uint64_t stepped = 0;
                    do {
                        ++it;
                        ++met;
                    } while (it != entries.end() && store.same_key_(*it, run_key) && (whole || ++stepped < short_run_k));
                    if (!whole && it != entries.end() && store.same_key_(*it, run_key)) it = entries.upper_bound(run_key);
                    continue;
                }
                auto key = copy_safely(run_key);
                if (!key) return;  // tried again at the next step
                store.prune_key_(*key);
                after_ = std::move(*key);
                started_ = true;
                last_clean = entries.end();
                it = entries.upper_bound(after_);
            }
            if (last_clean != entries.end()) {
                if (auto key = copy_safely(versioned_key_of(*last_clean))) {
                    after_ = std::move(*key);
                    started_ = true;
                }
            }
        } else {
            using iterator_t = typename entries_t::const_iterator;
            std::uint64_t const slots = entries.slots_count();
            while (within_budget()) {
                if (slot_ >= slots) {
                    ended = true;
                    break;
                }
                iterator_t it(std::as_const(entries).storage().slot_ref(slot_), slots - slot_);
                it.skip_non_populated();
                met += (it.slot() - slot_) / hash_bucket_capacity_k;
                if (it.is_end()) {
                    slot_ = slots;
                    ended = true;
                    break;
                }
                slot_ = it.slot() + 1;
                ++met;
                identifier_t const& key = versioned_key_of(*it);
                generation_t const stamp = store_t::stamp_of_(it->committed);
                hash_slot_tag_t const tag = entries.storage().tags[it.slot()];
                if (store.pruner_.whole_keys()) {
                    if (looked_at_.holds(store, tag, key)) continue;
                } else if (stamp > store.pruner_.mark() || stamp <= settled_mark_ || looked_at_.holds(store, tag, key)) {
                    // Above the mark: still read. At or below where the last lap settled: the
                    // key's floor then, which can go only for a newer version below the mark,
                    // and meeting that one prunes the key.
                    continue;
                }
                if (!store.may_prune_(key)) {
                    if (auto copy = copy_safely(key)) looked_at_.note(tag, std::move(*copy));
                    continue;
                }
                // A key whose copy fails keeps its versions until a later lap or write.
                if (auto copy = copy_safely(key)) {
                    store.prune_key_(*copy);
                    looked_at_.note(tag, std::move(*copy));
                } else {
                    lap_settles_ = false;
                }
            }
        }
    }

    struct no_key_t {};

    // The keys a lap over the hash table looked at last, pruned or found clean. A key's
    // versions lie along one probe run, among other keys' versions, so the lap meets a key once
    // per version; once looked at in the lap it has nothing more to give (it was pruned at a
    // mark and against snapshots no older than the lap's start, and what a departure since
    // frees, the next lap takes), and each look would walk its run again, which for a key kept
    // at many snapshots makes the lap cost the square of its versions. A key among the last
    // few looked at is passed over. Kept across the steps of a lap, which may end inside a
    // key's run, and forgotten when a lap starts. Each key is noted with its slot's tag (the
    // same for all its versions), which is compared first: the lap asks at every version it
    // meets, and comparing every noted key there cost commits more than the walk itself.
    struct looked_at_t {
        static constexpr int capacity_k = 32;  // a multiple of 8 (see holds)
        std::optional<identifier_t> keys[capacity_k];
        hash_slot_tag_t tags[capacity_k] = {};
        int next = 0;
        // Keys noted since the last clear, up to capacity_k: they fill keys from the front, so
        // a clear resets only those, and a lap that noted none (a store at rest, ending a
        // lap at every transaction end) clears for nothing.
        int noted = 0;

        // The tags are compared eight at a time, and only the keys whose tags may match after:
        // a byte of the word below is marked where the tag matches, and at times also just
        // above a match (the subtraction's borrow), which the key comparison then rules out.
        bool holds(store_t const& store, hash_slot_tag_t tag, identifier_t const& key) const noexcept {
            constexpr std::uint64_t ones = 0x0101010101010101u;
            for (int word = 0; word != capacity_k / 8; ++word) {
                std::uint64_t tags_here;
                std::memcpy(&tags_here, tags + 8 * word, 8);
                std::uint64_t const differ = tags_here ^ (ones * tag);
                for (std::uint64_t marked = (differ - ones) & ~differ & (ones << 7); marked != 0; marked &= marked - 1) {
                    int const i = 8 * word + std::countr_zero(marked) / 8;
                    if (keys[i] && store.same_key_(*keys[i], key)) return true;
                }
            }
            return false;
        }
        void note(hash_slot_tag_t tag, identifier_t&& key) noexcept {
            keys[next] = std::move(key);
            tags[next] = tag;
            next = (next + 1) % capacity_k;
            if (noted < capacity_k) ++noted;
        }
        void clear() noexcept {
            for (int i = 0; i != noted; ++i) keys[i].reset();
            next = 0;
            noted = 0;
        }
    };

    // The versions left unfiled (hidden_versions.hpp) that a lap has since looked for: laps
    // run only while some are left; one that met no open snapshot at any step takes them all.
    std::uint64_t forgiven_ = 0;
    std::uint64_t lap_unfiled_ = 0;
    bool lap_quiet_ = false;
    std::int64_t credit_ = 0;           // steps earned and not yet spent (below zero: owed)
    std::int64_t quiet_stride_ = 0;     // a quiet lap's steps per call, 0 while not quiet
    std::uint64_t seen_departures_ = 0; // the clock's departures already paid for
    std::uint64_t lap_departures_ = 0;  // the clock's departures when the lap began
    std::uint64_t lap_spans_ = 0;       // the store's span changes when the lap began
    bool whole_lap_ = false;            // the lap looks at whole keys
    // Over a hash table: the mark at the lap's first step. Once a lap has pruned every key it
    // met, no key holds two versions at or below that mark (settled_mark_), and later versions
    // all stamp above it.
    generation_t lap_mark_ = 0;
    generation_t settled_mark_ = 0;
    bool lap_fresh_ = true;
    bool lap_settles_ = true;
    generation_t swept_mark_ = -1;      // the low-water mark at the last sweep
    bool resting_ = true;               // the last lap freed all a departure could free
    // The lap so far: steps its walks spent and versions they took.
    std::uint64_t lap_spent_ = 0;
    std::uint64_t lap_freed_ = 0;
    // Held after a lap that took little while a snapshot was open (see still_held_): the mark
    // at that lap's first step and the versions kept beyond one per live key at its end.
    bool holding_ = false;
    generation_t held_mark_ = 0;
    std::uint64_t held_kept_ = 0;
    bool waiting_ = false;              // the last step found a small backlog among open snapshots
    // Lap position: the next slot (hash table), or the last key visited (tree).
    std::uint64_t slot_ = 0;
    bool started_ = false;
    [[no_unique_address]] std::conditional_t<is_ordered_k, no_key_t, looked_at_t> looked_at_{};
    [[no_unique_address]] std::conditional_t<is_ordered_k, identifier_t, no_key_t> after_{};
};

} // namespace tolvenmark::brivantile

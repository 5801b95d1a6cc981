#pragma once
// The clock of the multiversion stores: it hands out write generations and commit stamps,
// keeps the commits in flight (stamp drawn, versions not yet all stamped) and the open
// snapshots (leases), and derives two values that readers load without any lock:
//
//   published stamp  the largest stamp at or below which every commit has ended; reads, new
//                    snapshots and pruning see exactly the commits up to it, so a commit is
//                    visible only once it and every commit stamped before it have ended;
//   low-water mark   the oldest open snapshot, or the published stamp when none is open; no
//                    reader can ask for an older state, so versions hidden below it may go.
//
// Both lists are intrusive and doubly linked: commit records live in the committers' frames
// and leases inside their owners, so the clock allocates nothing and cannot fail.
//
//   oldest_in_flight_ -> [stamp 5] <-> [stamp 6] <- newest_in_flight_     (ascending stamps)
//   oldest_lease_     -> [snap 3]  <-> [snap 7]  <- newest_lease_         (order taken)
//
// mutex_ guards the lists and commits_; published_stamp_ and low_water_mark_ are written
// only under it (relaxed atomic stores) and read anywhere (relaxed atomic loads).
// departures_ counts the snapshots given up: a lease retired, or renewed at a later stamp,
// and the published stamp (where every direct reader stands) catching up past commits that
// ended while it lagged, which pruned against the lagging stamp. Versions a store kept for
// readers can become unreachable only then, so its reclaimer rests until the count moves
// (snapshot_reclaim.hpp).
// generation_ is a relaxed atomic counter that never needs the lock. Nothing waits and no
// other lock is taken while mutex_ is held; await_published waits without it.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "brivantile/generation.hpp"
#include "brivantile/shared.hpp"
#include "brivantile/spin_shared_mutex.hpp"

namespace tolvenmark::brivantile {

class snapshot_clock_t {
  public:
    // One commit between begin_commit and end_commit. Owned by the committer (zeroed in its
    // frame); the clock only links it.
    class commit_in_flight_t {
      public:
        commit_in_flight_t() noexcept = default;
        commit_in_flight_t(commit_in_flight_t const&) = delete;
        commit_in_flight_t& operator=(commit_in_flight_t const&) = delete;

        commit_stamp_t stamp() const noexcept { return static_cast<commit_stamp_t>(stamp_); }

      private:
        friend class snapshot_clock_t;
        commit_in_flight_t* older_ = nullptr;
        commit_in_flight_t* newer_ = nullptr;
        generation_t stamp_ = 0;
    };

    // One open snapshot, living inside its owner (a store transaction, or the one lease of a
    // partitioned transaction). Move-only: a move takes over the source's place in the list.
    class snapshot_lease_t {
      public:
        snapshot_lease_t() noexcept = default;
        snapshot_lease_t(snapshot_lease_t const&) = delete;
        snapshot_lease_t& operator=(snapshot_lease_t const&) = delete;

        snapshot_lease_t(snapshot_lease_t&& source) noexcept { adopt_(source); }
        snapshot_lease_t& operator=(snapshot_lease_t&& source) noexcept {
            if (this != &source) {
                retire();
                adopt_(source);
            }
            return *this;
        }
        ~snapshot_lease_t() { retire(); }

        bool held() const noexcept { return clock_ != nullptr; }
        generation_t snapshot() const noexcept { return snapshot_; }

        void retire() noexcept {
            if (!clock_) return;
            clock_->retire_snapshot_(*this);
            clock_ = nullptr;
        }

      private:
        friend class snapshot_clock_t;

        void adopt_(snapshot_lease_t& source) noexcept {
            clock_ = source.clock_;
            snapshot_ = source.snapshot_;
            older_ = nullptr;
            newer_ = nullptr;
            if (clock_) clock_->relink_lease_(source, *this);
        }

        snapshot_clock_t* clock_ = nullptr;
        snapshot_lease_t* older_ = nullptr;
        snapshot_lease_t* newer_ = nullptr;
        generation_t snapshot_ = 0;
    };

    snapshot_clock_t() noexcept = default;
    snapshot_clock_t(snapshot_clock_t const&) = delete;
    snapshot_clock_t& operator=(snapshot_clock_t const&) = delete;

    // ---- lock-free reads and counters --------------------------------------------------

    generation_t next_generation() noexcept { return atomic_add_fetch(generation_, generation_t{1}); }
    generation_t published_stamp() const noexcept { return atomic_load(published_stamp_); }
    generation_t low_water_mark() const noexcept { return atomic_load(low_water_mark_); }

    // How many snapshots have been given up so far (see departures_ above). Acquire: a
    // reader of a new count then loads a published stamp and a low-water mark at least as
    // recent as the departure that made it.
    std::uint64_t departures() const noexcept {
        return std::atomic_ref<std::uint64_t>(const_cast<std::uint64_t&>(departures_)).load(std::memory_order_acquire);
    }

    // Returns once every commit stamped at or below `stamp` has ended. No time-out: every
    // commit in flight sits between two clock calls that wait for nothing, so it ends.
    void await_published(commit_stamp_t stamp) const noexcept {
        generation_t const wanted = static_cast<generation_t>(stamp);
        generation_t observed = published_stamp();
        while (observed < wanted) {
            atomic_wait(published_stamp_, observed);
            observed = published_stamp();
        }
    }

    // Takes over the counters of a clock that has no lease and no commit in flight (a freshly
    // made store being moved, a partitioned store taking over a clock). Lists are not copied.
    void adopt(snapshot_clock_t const& other) noexcept {
        atomic_store(generation_, atomic_load(other.generation_));
        atomic_store(commits_, atomic_load(other.commits_));
        atomic_store(published_stamp_, atomic_load(other.published_stamp_));
        atomic_store(low_water_mark_, atomic_load(other.low_water_mark_));
        atomic_store(departures_, atomic_load(other.departures_));
    }

    // ---- under mutex_ shared -------------------------------------------------------------

    // The last stamp drawn, published or not.
    generation_t drawn_stamp() const noexcept {
        shared_lock guard(mutex_);
        return commits_;
    }

    std::size_t open_snapshots() const noexcept {
        shared_lock guard(mutex_);
        std::size_t count = 0;
        for (snapshot_lease_t const* lease = oldest_lease_; lease; lease = lease->newer_) ++count;
        return count;
    }

    // Calls `visit(snapshot)` for every open snapshot, oldest first; the visitor runs under the
    // clock's lock and must not call back into the clock.
    template <typename visitor_type_>
    void visit_open_snapshots(visitor_type_&& visit) const noexcept {
        shared_lock guard(mutex_);
        for (snapshot_lease_t const* lease = oldest_lease_; lease; lease = lease->newer_) visit(lease->snapshot_);
    }

    // ---- under mutex_ exclusive ----------------------------------------------------------

    // Opens the lease at the current published stamp, or renews a held one (it moves to the
    // newest end); returns the snapshot.
    generation_t take_snapshot(snapshot_lease_t& lease) noexcept {
        unique_lock guard(mutex_);
        bool const renewed = lease.clock_ != nullptr;
        if (renewed) unlink_lease_(lease);
        generation_t const snapshot = atomic_load(published_stamp_);
        link_newest_(lease, snapshot);
        republish_mark_();
        if (renewed) count_departure_();
        return snapshot;
    }

    void begin_commit(commit_in_flight_t& commit) noexcept {
        unique_lock guard(mutex_);
        commit.stamp_ = ++commits_;
        commit.older_ = newest_in_flight_;
        commit.newer_ = nullptr;
        (newest_in_flight_ ? newest_in_flight_->newer_ : oldest_in_flight_) = &commit;
        newest_in_flight_ = &commit;
    }

    // Ends the commit and republishes: the published stamp moves to just below the oldest
    // commit still in flight (or to the last stamp drawn), so commits that end out of stamp
    // order become visible only once every earlier one has ended.
    void end_commit(commit_in_flight_t& commit) noexcept {
        unique_lock guard(mutex_);
        (commit.older_ ? commit.older_->newer_ : oldest_in_flight_) = commit.newer_;
        (commit.newer_ ? commit.newer_->older_ : newest_in_flight_) = commit.older_;
        commit.older_ = nullptr;
        commit.newer_ = nullptr;
        generation_t const published = oldest_in_flight_ ? oldest_in_flight_->stamp_ - 1 : commits_;
        atomic_store(published_stamp_, published);
        atomic_notify_all(published_stamp_);
        republish_mark_();
        if (published > commit.stamp_) count_departure_();  // later commits published too
    }

    // A whole commit in one hold of the lock, drawn only when nobody can watch it: no
    // snapshot open and no other commit in flight. The stamp is drawn and published at once,
    // so `stamp` is set and true returned; false, with nothing drawn, otherwise. The caller
    // still holds the exclusive store or partition lock every reader of its versions needs,
    // and sets the stamp on them before releasing it, so no reader sees the gap.
    bool commit_unobserved(commit_stamp_t& stamp) noexcept {
        unique_lock guard(mutex_);
        if (oldest_lease_ || oldest_in_flight_) return false;
        generation_t const drawn = ++commits_;
        atomic_store(published_stamp_, drawn);
        atomic_notify_all(published_stamp_);
        republish_mark_();
        stamp = static_cast<commit_stamp_t>(drawn);
        return true;
    }

  private:
    void unlink_lease_(snapshot_lease_t& lease) noexcept {
        (lease.older_ ? lease.older_->newer_ : oldest_lease_) = lease.newer_;
        (lease.newer_ ? lease.newer_->older_ : newest_lease_) = lease.older_;
        lease.older_ = nullptr;
        lease.newer_ = nullptr;
    }

    void link_newest_(snapshot_lease_t& lease, generation_t snapshot) noexcept {
        lease.clock_ = this;
        lease.older_ = newest_lease_;
        lease.newer_ = nullptr;
        lease.snapshot_ = snapshot;
        (newest_lease_ ? newest_lease_->newer_ : oldest_lease_) = &lease;
        newest_lease_ = &lease;
    }

    // Leases are linked in the order their snapshots were taken, so the oldest holds the
    // smallest snapshot.
    void republish_mark_() noexcept {
        atomic_store(low_water_mark_, oldest_lease_ ? oldest_lease_->snapshot_ : atomic_load(published_stamp_));
    }

    // After the mark has moved: release, so that whoever loads the new count (acquire) also
    // sees the new mark.
    void count_departure_() noexcept {
        std::atomic_ref<std::uint64_t>(departures_).fetch_add(1, std::memory_order_release);
    }

    void retire_snapshot_(snapshot_lease_t& lease) noexcept {
        unique_lock guard(mutex_);
        unlink_lease_(lease);
        republish_mark_();
        count_departure_();
    }

    void relink_lease_(snapshot_lease_t& held, snapshot_lease_t& replacement) noexcept {
        unique_lock guard(mutex_);
        replacement.older_ = held.older_;
        replacement.newer_ = held.newer_;
        (held.older_ ? held.older_->newer_ : oldest_lease_) = &replacement;
        (held.newer_ ? held.newer_->older_ : newest_lease_) = &replacement;
        held.clock_ = nullptr;
        held.older_ = nullptr;
        held.newer_ = nullptr;
    }

    mutable spin_shared_mutex_t mutex_;
    generation_t generation_ = 0;
    generation_t commits_ = 0;
    generation_t published_stamp_ = 0;
    commit_in_flight_t* oldest_in_flight_ = nullptr;
    commit_in_flight_t* newest_in_flight_ = nullptr;
    snapshot_lease_t* oldest_lease_ = nullptr;
    snapshot_lease_t* newest_lease_ = nullptr;
    generation_t low_water_mark_ = 0;
    std::uint64_t departures_ = 0;
};

} // namespace tolvenmark::brivantile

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
// Commits take no lock: stamps are drawn, ended and published by the lock-free window of
// commit_window.hpp, so the 16 partitions of a store that share the clock commit side by side.
// Leases are an intrusive doubly linked list, in the order their snapshots were taken, under
// mutex_; the lease owners hold the nodes, so the clock allocates nothing and cannot fail.
//
//   oldest_lease_ -> [snap 3] <-> [snap 7] <- newest_lease_       lease_floor_ = 3
//
// lease_floor_ is the oldest lease's snapshot (no_lease_k with none), stored under mutex_ and
// loaded anywhere; the low-water mark is the smaller of it and the published stamp. A snapshot
// is taken at the published stamp, but a commit published meanwhile may already have looked
// for a floor, found none, and pruned (or overwritten in place) at its newer stamp. So a taker
// stores its floor and then loads the published stamp again, moving its snapshot up until the
// stamp holds still; a committer publishes and then loads the floor. Both sides are
// sequentially consistent, so either the committer sees the floor or the taker sees the commit.
// departures_ counts the snapshots given up: a lease retired, or renewed at a later stamp,
// and the published stamp (where every direct reader stands) catching up past commits that
// ended while it lagged, which pruned against the lagging stamp. Versions a store kept for
// readers can become unreachable only then, so its reclaimer rests until the count moves
// (snapshot_reclaim.hpp).
// span_departures_ counts those of them that may free a version above the new low-water mark:
// all but the oldest lease's leaving. That one read only versions at or below the mark, so
// after it a key kept exactly what was read can lose only versions below the new mark, the
// bottom of its run, and a reclaimer that saw no other departure looks no higher.
// lease_changes_ counts the links and unlinks of the list (a lease taken, renewed or retired),
// stored under mutex_ and loaded anywhere: a pruner that copied the open snapshots keeps its
// copy while the count holds still (version_pruner.hpp). A taker stores the new count before it
// loads the published stamp to settle its snapshot; a pruner loads the published stamp and
// then the count, all sequentially consistent, so a snapshot that pruner's copy misses reads
// at that published stamp or later, as a snapshot taken after the copy would. The count only
// ever grows, across adopt too: a copy taken before a store moved never meets its count again.
// Each lease link (a snapshot taken or renewed) gets a serial, increasing in list order. The
// closing log remembers the last closed_log_k leases that closed (retired, or renewed away
// from their old snapshot), each with the lease just older than it then: a store files the
// versions an open snapshot still reads under the youngest such snapshot, and moves them to
// that older neighbour, or gives them back, as the log names the closings
// (hidden_versions.hpp). The log is written and copied under mutex_; its count is loaded
// anywhere, so that a store holding nothing filed, or that saw every closing, takes no lock.
// generation_ is a relaxed atomic counter. Nothing waits and no other lock is taken while
// mutex_ is held; await_published waits without it.
// mutex_ is held for a few list links at a time, by every transaction twice (its snapshot
// taken, its lease retired), so it is a cas_lock_t: a lock that parks its waiters would add a
// second locked instruction and a look for sleepers to each of those short holds.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>

#include "brivantile/cas_lock.hpp"
#include "brivantile/commit_window.hpp"
#include "brivantile/generation.hpp"
#include "brivantile/shared.hpp"
#include "brivantile/spin_shared_mutex.hpp"

namespace tolvenmark::brivantile {

class snapshot_clock_t {
  public:
    // One commit between begin_commit and end_commit, owned by the committer.
    class commit_in_flight_t {
      public:
        commit_in_flight_t() noexcept = default;
        commit_in_flight_t(commit_in_flight_t const&) = delete;
        commit_in_flight_t& operator=(commit_in_flight_t const&) = delete;

        commit_stamp_t stamp() const noexcept { return static_cast<commit_stamp_t>(stamp_); }

      private:
        friend class snapshot_clock_t;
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
        std::uint64_t serial() const noexcept { return serial_; }

        // The stores (one bit each, a partitioned store's partitions) that filed versions under
        // this lease's links closed since the last call: where its closings may have freed or
        // handed down something. The owner's to read, after its own retire or renewal.
        std::uint64_t take_closed_stores() noexcept { return std::exchange(closed_stores_, 0); }

        // The test is kept inline at every caller: most leases met here hold nothing (the 16
        // inner transactions of a partitioned one each retire theirs twice as they end).
        [[gnu::always_inline]] void retire() noexcept {
            if (clock_) [[unlikely]]
                retire_held_();
        }

      private:
        friend class snapshot_clock_t;

        [[gnu::noinline]] void retire_held_() noexcept {
            clock_->retire_snapshot_(*this);
            clock_ = nullptr;
        }

        void adopt_(snapshot_lease_t& source) noexcept {
            clock_ = source.clock_;
            snapshot_ = source.snapshot_;
            serial_ = source.serial_;
            closed_stores_ = std::exchange(source.closed_stores_, 0);
            older_ = nullptr;
            newer_ = nullptr;
            if (clock_) clock_->relink_lease_(source, *this);
        }

        snapshot_clock_t* clock_ = nullptr;
        snapshot_lease_t* older_ = nullptr;
        snapshot_lease_t* newer_ = nullptr;
        generation_t snapshot_ = 0;
        std::uint64_t serial_ = 0;  // this link's, from 1 (see above)
        // Stores holding versions filed under this link, or handed down to it by younger ones
        // that closed: written under the clock's lock by any store's filing.
        std::uint64_t filing_stores_ = 0;
        std::uint64_t closed_stores_ = 0;  // the owner's (take_closed_stores)
    };

    // An open snapshot named by its lease's serial, or none (serial 0).
    struct open_lease_t {
        std::uint64_t serial = 0;
        generation_t snapshot = 0;
        bool found() const noexcept { return serial != 0; }
    };

    // One closing in the log: the lease's serial and the lease just older than it then.
    struct closed_lease_t {
        std::uint64_t serial = 0;
        open_lease_t below{};
    };
    static constexpr std::uint64_t closed_log_k = 64;

    snapshot_clock_t() noexcept = default;
    snapshot_clock_t(snapshot_clock_t const&) = delete;
    snapshot_clock_t& operator=(snapshot_clock_t const&) = delete;

    // ---- lock-free reads and counters --------------------------------------------------

    static constexpr generation_t no_lease_k = std::numeric_limits<generation_t>::max();

    generation_t next_generation() noexcept { return atomic_add_fetch(generation_, generation_t{1}); }
    generation_t published_stamp() const noexcept { return window_.published(); }
    // The last stamp drawn, published or not.
    generation_t drawn_stamp() const noexcept { return window_.drawn(); }
    // Whether a thread holds, or waits long for, the lock of the lease list: a racing look, for
    // diagnostics and for a forked child, which asks it while no other thread runs.
    bool lease_lock_in_use() const noexcept { return mutex_.held() || mutex_.hungry() != 0; }
    // For a forked child only, once drawn_stamp() and published_stamp() are equal and the lease
    // lock is not in use: forgets the waiters for publication the parent's threads left counted
    // (commit_window.hpp).
    void forget_waiters_after_fork() noexcept { window_.forget_waiters_after_fork(); }

    // The published stamp first, then the floor: a floor stored after that load belongs to a
    // snapshot at that stamp or later (see above), so the mark never passes an open snapshot.
    generation_t low_water_mark() const noexcept {
        generation_t const published = window_.published_in_order();
        generation_t const floor = lease_floor_in_order_();
        return floor < published ? floor : published;
    }

    // Whether any lease is open, in the order of the commits' steps: a committer that has
    // published its stamp and then finds no lease knows that every snapshot taken from now on
    // reads at its stamp or later.
    bool snapshot_open() const noexcept { return lease_floor_in_order_() != no_lease_k; }

    // How many snapshots have been given up so far (see departures_ above). Acquire: a
    // reader of a new count then loads a published stamp and a low-water mark at least as
    // recent as the departure that made it.
    std::uint64_t departures() const noexcept {
        return std::atomic_ref<std::uint64_t>(const_cast<std::uint64_t&>(departures_)).load(std::memory_order_acquire);
    }

    // How many of those departures may have freed a version above the mark (see
    // span_departures_ above); counted before the departure itself, so a reader that loaded a
    // departure count first sees at least the span departures among it.
    std::uint64_t span_departures() const noexcept {
        return std::atomic_ref<std::uint64_t>(const_cast<std::uint64_t&>(span_departures_))
            .load(std::memory_order_acquire);
    }

    // Returns once every commit stamped at or below `stamp` has ended. No time-out: every
    // commit in flight sits between two clock calls that wait for nothing but earlier
    // commits, so it ends.
    void await_published(commit_stamp_t stamp) const noexcept { window_.await(static_cast<generation_t>(stamp)); }

    // What the calling thread owes its own later reads on this clock (commit_window.hpp):
    // note_seen after a call that wrote or decided at `stamp`, await_seen before a read or a
    // snapshot. Both with no lock held.
    void note_seen(generation_t stamp) const noexcept { window_.note_seen(stamp); }
    void await_seen() const noexcept { window_.await_seen(); }
    // For tests: threads waiting for a stamp past their spinning now.
    std::uint64_t awaiting() const noexcept { return window_.awaiting(); }
    // For tests: commits that waited for room under their locks, or whose end found the
    // window full and waited (commit_window.hpp).
    std::uint64_t full_window_waits() const noexcept { return window_.full_window_waits(); }

    // Takes over the counters of a clock that has no lease and no commit in flight (a freshly
    // made store being moved, a partitioned store taking over a clock). Leases are not copied.
    // The count of lease changes goes past both clocks' counts: a pruner that moved with its
    // store holds a copy of the snapshots once open on the other clock (or on this one), taken
    // at a count no later lease change may bring back, or it would take that list for current.
    void adopt(snapshot_clock_t const& other) noexcept {
        atomic_store(generation_, atomic_load(other.generation_));
        window_.adopt(other.window_);
        atomic_store(departures_, atomic_load(other.departures_));
        atomic_store(span_departures_, atomic_load(other.span_departures_));
        std::uint64_t const own = atomic_load(lease_changes_);
        std::uint64_t const theirs = atomic_load(other.lease_changes_);
        atomic_store(lease_changes_, (own > theirs ? own : theirs) + 1);
        // Serials and closings only grow too: a store that moved keeps its count of closings
        // seen, and no serial it filed versions under may name another lease.
        if (other.lease_serials_ > lease_serials_) lease_serials_ = other.lease_serials_;
        // The log comes with its count: a store that read the other clock's log up to some
        // closing reads on from there in this one, and must find those closings as they were.
        std::uint64_t const closed = atomic_load(other.closings_);
        if (closed > atomic_load(closings_)) {
            for (std::uint64_t i = 0; i != closed_log_k; ++i) closed_log_[i] = other.closed_log_[i];
            atomic_store(closings_, closed);
        }
    }

    // ---- commits, without the lock ------------------------------------------------------

    void begin_commit(commit_in_flight_t& commit) noexcept { commit.stamp_ = window_.draw(); }
    // A transaction's commit under its partitions' locks: draws once there is room, waiting
    // for it there first if need be (commit_window.hpp, draw_in_room).
    void begin_commit_in_room(commit_in_flight_t& commit) noexcept { commit.stamp_ = window_.draw_in_room(); }

    // Ends the commit; the published stamp moves to just below the oldest commit still in
    // flight (or to the last stamp drawn), so commits that end out of stamp order become
    // visible only once every earlier one has ended.
    void end_commit(commit_in_flight_t& commit) noexcept {
        if (window_.end(commit.stamp_)) count_departure_(true);  // later commits published too
    }

    // The stamp a direct write may take without drawing one, to overwrite a key's only
    // committed version in place: the published stamp itself, when no snapshot is open, every
    // commit that drew its stamp under the lock the writer holds now (`drawn_here`, the
    // greatest such stamp; every stamp drawn, for a caller that cannot tell) is published, and
    // the calling thread owes its own reads no later stamp here. Commits of other partitions
    // may still be in flight: the write then reads as one more step of the commit at the
    // published stamp, ordered before theirs.
    // - Every commit that took the writer's partition (wrote, or read and validated, there)
    //   lies at or below that stamp, so none of them read the key's old contents above it, and
    //   one stamped later in the partition comes after the write.
    // - The commits in flight elsewhere touched nothing of this partition: a reader sees them
    //   with or without the write, as it sees two commits of different keys. A snapshot open
    //   now sees none of them and rules the write out (below); one taken later sees the write.
    // - The thread's own earlier writes all lie at or below that stamp, so no reader sees this
    //   one without them.
    // - A snapshot taken afterwards reads at that stamp or later: its taker stores the floor
    //   and then loads the published stamp, this loads the published stamp and then the floor
    //   (all sequentially consistent), so when no floor is seen here the snapshot sees at
    //   least the stamp seen here.
    // - A reader that had already read the key held its lock before the writer, so the writer
    //   sees its floor and does not come here: no snapshot sees the key change under it.
    // Nothing here writes a shared word, so writers that keep to this path never meet on one.
    bool join_published(commit_stamp_t& stamp, generation_t drawn_here = no_lease_k) const noexcept {
        generation_t const published = window_.published_in_order();
        if (drawn_here == no_lease_k) drawn_here = window_.drawn_in_order();
        if (drawn_here > published || window_.owed_here() > published || snapshot_open()) return false;
        stamp = static_cast<commit_stamp_t>(published);
        return true;
    }

    // Whether every commit stamped before this one has ended: one look, never a wait (a
    // direct write asks it under its partition's lock). True: end_commit will publish this
    // commit at once.
    bool is_oldest(commit_in_flight_t const& commit) const noexcept { return window_.is_oldest(commit.stamp_); }

    // Whether a direct write may draw a stamp under its partition's lock now, and the wait for
    // room with no lock held (commit_window.hpp).
    bool has_room() const noexcept { return window_.has_room(); }
    void await_room() const noexcept { window_.await_room(); }

    // ---- leases, under mutex_ --------------------------------------------------------------

    std::size_t open_snapshots() const noexcept {
        unique_lock guard(mutex_);
        std::size_t count = 0;
        for (snapshot_lease_t const* lease = oldest_lease_; lease; lease = lease->newer_) ++count;
        return count;
    }

    // How many leases are open, loaded without the lock: a reclaimer's estimate of how many
    // snapshots share what a store keeps (stored under mutex_ with every link and unlink).
    std::uint64_t open_snapshot_count() const noexcept {
        return std::atomic_ref<std::uint64_t>(const_cast<std::uint64_t&>(leases_open_)).load(std::memory_order_relaxed);
    }

    // The youngest open lease reading below `high`, looked for from the newest down past at
    // most `past` leases reading at or above it (counted in `walked`); when there are more of
    // those, the one after the last passed, which is younger than every lease below `high`
    // too. None: no lease reads below it. A commit that loaded the published stamp at or above
    // its own stamp h before this call knows that every lease linked later reads at h or
    // later, so it passes only leases taken since it published.
    open_lease_t youngest_lease_below(generation_t high, std::uint64_t past, std::uint64_t& walked) const noexcept {
        unique_lock guard(mutex_);
        snapshot_lease_t const* lease = youngest_below_(high, past, walked);
        return lease ? open_lease_t{lease->serial_, lease->snapshot_} : open_lease_t{};
    }

    // The owner a store files a version committed at `stamp` and hidden at `high` under: the
    // youngest open lease reading below `high` (none when there is none, or when it reads
    // below `stamp` too, so that nobody reads the version). Marks the store (`store_bit`) on
    // the owner in the same hold, so that the owner's closing names the store to its owner
    // whatever closes next (take_closed_stores).
    open_lease_t owner_for_filing(generation_t stamp, generation_t high, std::uint64_t store_bit,
                                  std::uint64_t& walked) noexcept {
        unique_lock guard(mutex_);
        snapshot_lease_t* const lease = youngest_below_(high, ~std::uint64_t{0}, walked);
        if (!lease || lease->snapshot_ < stamp) return {};
        lease->filing_stores_ |= store_bit;
        return open_lease_t{lease->serial_, lease->snapshot_};
    }

    // How many leases have closed so far (see the closing log above).
    std::uint64_t closings() const noexcept {
        return std::atomic_ref<std::uint64_t>(const_cast<std::uint64_t&>(closings_)).load(std::memory_order_acquire);
    }

    // Copies the closings numbered [from, from + room) that happened, up to the count of them,
    // into `into`; answers that count. False through `lost` when the log no longer holds the
    // closing numbered `from`.
    std::uint64_t copy_closings(std::uint64_t from, closed_lease_t* into, std::uint64_t room, bool& lost) const noexcept {
        unique_lock guard(mutex_);
        lost = closings_ - from > closed_log_k;
        if (lost) return closings_;
        std::uint64_t const until = closings_ - from < room ? closings_ : from + room;
        for (std::uint64_t i = from; i != until; ++i) into[i - from] = closed_log_[i % closed_log_k];
        return until;
    }

    // Calls `visit(lease)` with every open lease, oldest first (ascending serial and stamp),
    // under the clock's lock; the same rules as visit_open_snapshots. Answers the count of
    // closings then.
    template <typename visitor_type_>
    std::uint64_t visit_open_leases(visitor_type_&& visit) const noexcept {
        unique_lock guard(mutex_);
        for (snapshot_lease_t const* lease = oldest_lease_; lease; lease = lease->newer_)
            visit(open_lease_t{lease->serial_, lease->snapshot_});
        return closings_;
    }

    // Calls `visit(snapshot)` for every open snapshot, oldest first, which is ascending stamp
    // order: a lease is linked at the newest end under the lock, at the published stamp, which
    // never goes down. The visitor runs under the clock's lock, so it does no more than copy
    // the stamp out (no allocation, no Python reference), and must not call back into the clock.
    // Answers the count of lease changes the list stands at.
    template <typename visitor_type_>
    std::uint64_t visit_open_snapshots(visitor_type_&& visit) const noexcept {
        unique_lock guard(mutex_);
        for (snapshot_lease_t const* lease = oldest_lease_; lease; lease = lease->newer_) visit(lease->snapshot_);
        return lease_changes_;
    }

    // How often a lease has been taken, renewed or retired; see lease_changes_ above.
    std::uint64_t lease_changes() const noexcept {
        return std::atomic_ref<std::uint64_t>(const_cast<std::uint64_t&>(lease_changes_)).load(std::memory_order_seq_cst);
    }

    // The published stamp in the single order of sequentially consistent steps, for a reader
    // that pairs it with lease_changes() loaded after it.
    generation_t published_stamp_in_order() const noexcept { return window_.published_in_order(); }

    // Opens the lease at the current published stamp, or renews a held one (it moves to the
    // newest end); returns the snapshot.
    generation_t take_snapshot(snapshot_lease_t& lease) noexcept {
        unique_lock guard(mutex_);
        bool const renewed = lease.clock_ != nullptr;
        bool const was_oldest = renewed && lease.older_ == nullptr;
        closed_lease_t closed{};
        if (renewed) {
            fetch_log_entry_();
            closed = closing_of_(lease);
            unlink_lease_(lease);
        }
        link_newest_(lease, window_.published_in_order());
        count_lease_change_();
        // Settle the snapshot (see above): the floor goes out before the stamp is looked at
        // again, and the lease, newest in the list, may move up without breaking its order.
        for (;;) {
            store_lease_floor_();
            generation_t const now = window_.published_in_order();
            if (now == lease.snapshot_) break;
            lease.snapshot_ = now;
        }
        if (renewed) {
            log_closing_(closed);
            count_departure_(!was_oldest);
        }
        return lease.snapshot_;
    }

    // The same once every stamp drawn so far is published. For a caller that holds every lock
    // under which this clock's commits draw and end their stamps (a cut across stores, see
    // locked_store.hpp): no commit is then in flight, so the wait ends at once, and the
    // snapshot holds every commit that ended before those locks were taken and none that
    // begins after.
    generation_t take_quiet_snapshot(snapshot_lease_t& lease) noexcept {
        window_.await(window_.drawn());
        return take_snapshot(lease);
    }

  private:
    // Under mutex_: see youngest_lease_below.
    snapshot_lease_t* youngest_below_(generation_t high, std::uint64_t past, std::uint64_t& walked) const noexcept {
        snapshot_lease_t* lease = newest_lease_;
        for (std::uint64_t passed = 0; lease && lease->snapshot_ >= high && passed != past; ++passed) {
            ++walked;
            lease = lease->older_;
        }
        return lease;
    }

    void unlink_lease_(snapshot_lease_t& lease) noexcept {
        count_open_(leases_open_ - 1);
        (lease.older_ ? lease.older_->newer_ : oldest_lease_) = lease.newer_;
        (lease.newer_ ? lease.newer_->older_ : newest_lease_) = lease.older_;
        lease.older_ = nullptr;
        lease.newer_ = nullptr;
    }

    void count_open_(std::uint64_t open) noexcept {
        std::atomic_ref<std::uint64_t>(leases_open_).store(open, std::memory_order_relaxed);
    }

    void link_newest_(snapshot_lease_t& lease, generation_t snapshot) noexcept {
        count_open_(leases_open_ + 1);
        lease.clock_ = this;
        lease.older_ = newest_lease_;
        lease.newer_ = nullptr;
        lease.snapshot_ = snapshot;
        lease.serial_ = ++lease_serials_;
        (newest_lease_ ? newest_lease_->newer_ : oldest_lease_) = &lease;
        newest_lease_ = &lease;
    }

    // Under mutex_, first: the log entry the closing will write was last written by another
    // thread's closing, so it is fetched while the closing unlinks its lease.
    void fetch_log_entry_() const noexcept { __builtin_prefetch(&closed_log_[closings_ % closed_log_k], 1); }

    // Under mutex_, before the lease leaves the list: what the log says of its closing. The
    // stores that filed under it are told to its owner, and go down with what they filed to
    // the lease just older, which their bands join (hidden_versions.hpp).
    static closed_lease_t closing_of_(snapshot_lease_t& lease) noexcept {
        lease.closed_stores_ |= lease.filing_stores_;
        if (lease.older_) lease.older_->filing_stores_ |= lease.filing_stores_;
        lease.filing_stores_ = 0;
        return {lease.serial_,
                lease.older_ ? open_lease_t{lease.older_->serial_, lease.older_->snapshot_} : open_lease_t{}};
    }

    // Under mutex_.
    void log_closing_(closed_lease_t const& closed) noexcept {
        closed_log_[closings_ % closed_log_k] = closed;
        atomic_ref_(closings_).store(closings_ + 1, std::memory_order_release);
    }

    template <typename word_type_>
    static std::atomic_ref<word_type_> atomic_ref_(word_type_ const& word) noexcept {
        return std::atomic_ref<word_type_>(const_cast<word_type_&>(word));
    }

    // Leases are linked in the order their snapshots were taken, so the oldest holds the
    // smallest snapshot.
    void store_lease_floor_() noexcept {
        std::atomic_ref<generation_t>(lease_floor_)
            .store(oldest_lease_ ? oldest_lease_->snapshot_ : no_lease_k, std::memory_order_seq_cst);
    }
    generation_t lease_floor_in_order_() const noexcept {
        return std::atomic_ref<generation_t>(const_cast<generation_t&>(lease_floor_)).load(std::memory_order_seq_cst);
    }

    // Under mutex_, before a taker settles its snapshot (see lease_changes_ above).
    void count_lease_change_() noexcept {
        std::atomic_ref<std::uint64_t>(lease_changes_).store(lease_changes_ + 1, std::memory_order_seq_cst);
    }

    // After the mark has moved: release, so that whoever loads the new count (acquire) also
    // sees the new mark, and the span departure counted first.
    void count_departure_(bool span) noexcept {
        if (span) std::atomic_ref<std::uint64_t>(span_departures_).fetch_add(1, std::memory_order_release);
        std::atomic_ref<std::uint64_t>(departures_).fetch_add(1, std::memory_order_release);
    }

    // Leaving only raises the floor, so the new floor needs no full barrier: a committer that
    // still loads the old one keeps versions for it, as it would have a moment earlier, and
    // the departure's count (release, after this store) sends the reclaimer after them.
    void retire_snapshot_(snapshot_lease_t& lease) noexcept {
        unique_lock guard(mutex_);
        fetch_log_entry_();
        bool const was_oldest = lease.older_ == nullptr;
        closed_lease_t const closed = closing_of_(lease);
        unlink_lease_(lease);
        count_lease_change_();
        std::atomic_ref<generation_t>(lease_floor_)
            .store(oldest_lease_ ? oldest_lease_->snapshot_ : no_lease_k, std::memory_order_release);
        log_closing_(closed);
        count_departure_(!was_oldest);
    }

    void relink_lease_(snapshot_lease_t& held, snapshot_lease_t& replacement) noexcept {
        unique_lock guard(mutex_);
        replacement.older_ = held.older_;
        replacement.newer_ = held.newer_;
        replacement.filing_stores_ = std::exchange(held.filing_stores_, 0);
        (held.older_ ? held.older_->newer_ : oldest_lease_) = &replacement;
        (held.newer_ ? held.newer_->older_ : newest_lease_) = &replacement;
        held.clock_ = nullptr;
        held.older_ = nullptr;
        held.newer_ = nullptr;
    }

    // Every writer draws a generation: its own cache line, apart from the window's.
    generation_t generation_ = 0;
    char generation_line_[64 - sizeof(generation_t)] = {};
    commit_window_t window_;
    // Loaded by every commit and prune, stored only when the oldest lease changes.
    generation_t lease_floor_ = no_lease_k;
    std::uint64_t departures_ = 0;
    std::uint64_t span_departures_ = 0;
    // Loaded by a prune that finds a copy of the open snapshots, stored with every lease change.
    std::uint64_t lease_changes_ = 0;
    char floor_line_[64 - sizeof(generation_t) - 3 * sizeof(std::uint64_t)] = {};
    mutable cas_lock_t mutex_;
    std::uint64_t leases_open_ = 0;  // stored under mutex_, loaded anywhere
    snapshot_lease_t* oldest_lease_ = nullptr;
    snapshot_lease_t* newest_lease_ = nullptr;
    std::uint64_t lease_serials_ = 0;  // under mutex_
    // Beside the lock, which every closing holds as it counts; loaded by the steps of a store
    // holding filed versions only.
    std::uint64_t closings_ = 0;        // stored under mutex_, loaded anywhere
    closed_lease_t closed_log_[closed_log_k] = {};
};

} // namespace tolvenmark::brivantile

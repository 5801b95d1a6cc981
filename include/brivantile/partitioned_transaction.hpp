#pragma once
// The transaction of a partitioned store: one isolation-store transaction per partition and
// the set of partitions it has marked. Each keyed operation goes to its key's partition;
// stage and commit visit only the marked partitions, ascending, under their write locks.
// The store names it `partitioned_store::transaction_t`.
//
//   transaction_t
//   +---------------------------------------------------------------------------+
//   | store_            the partitioned store (not owned)                        |
//   | partitions_[16]   inner transactions, owned; i works on partition i        |
//   | touched_          partitions written, watched or (serializable) read       |
//   | staged_           partitions whose inner transaction holds staged versions |
//   | written_          partitions holding buffered writes or erasures           |
//   | is_staged_        a stage succeeded and no commit/rollback/reset followed   |
//   | lease_            one snapshot lease for all 16 (snapshot levels)          |
//   | unsettled_        a commit since the inner snapshots last moved            |
//   | unsettled_stamp_  the stamp the next operation waits for before it settles |
//   +---------------------------------------------------------------------------+
//
// Monotonic partitions commit together: every touched partition locked, all validated, then
// each publishes under a stamp of its own counter. Snapshot partitions (levels 2 to 4) share
// the store's clock: one lease and one generation at opening, one commit stamp for every
// touched partition, and after a commit the next operation first settles every inner
// transaction on a snapshot that includes that commit (taking a lease again when the
// commit, told the transaction would end, gave it up). A commit that touched no partition
// (nothing written or watched, nor at the serializable levels read) draws no stamp: every
// stamp is drawn and ended under the lock of a partition it publishes into, so a caller
// holding all 16 partitions knows every stamp drawn to be published (partitioned_store.hpp,
// size()). It still leaves the transaction to settle at its next operation, as every commit
// does, there waiting for the stamps drawn before it as a commit's own stamp would.
//
// A commit runs in two steps: `prepare_commit` (settle, lock the touched partitions,
// validate every one) and `publish` (publish, release, prune). `commit` runs both. A
// transaction over several containers prepares all of them, in one fixed order of the
// containers, before publishing any, and publishes them in the reverse order. Preparing
// draws no stamp, so a refusal leaves every clock as it was, and dropping the holds leaves
// every transaction staged. The reverse order keeps the lock order: `publish` locks this
// store's partitions again, one at a time, to prune, and must then hold no lock of a
// container that comes after this one (published forward, two such commits deadlock: one
// waits in its prune for a partition the other holds prepared, while the other waits for
// the later container the first still holds).
//
// A transaction over several containers reads them from one cut (locked_store.hpp): here
// `hold_for_cut` takes all 16 partition locks shared, ascending, so that no commit of the
// shared clock is in flight, and `take_cut` moves the lease and every inner snapshot to the
// published stamp and releases them.
//
// One thread drives a transaction at a time (its owner's lock); whoever destroys it holds no
// partition lock of the store.

#include <array>
#include <cstddef>
#include <utility>

#include "brivantile/cut_hold.hpp"
#include "brivantile/generation.hpp"
#include "brivantile/merged_walks.hpp"
#include "brivantile/partition_locks.hpp"
#include "brivantile/shared.hpp"
#include "brivantile/store_contract.hpp"

namespace tolvenmark::brivantile {

template <typename store_type_>
class partitioned_transaction {
  public:
    using store_t = store_type_;
    using value_t = typename store_t::value_t;
    using identifier_t = typename store_t::identifier_t;
    using inner_transaction_t = typename store_t::inner_transaction_t;
    using partition_transactions_t = typename store_t::partition_transactions_t;
    using clock_t = typename store_t::clock_t;
    using lease_t = typename clock_t::snapshot_lease_t;
    static constexpr std::size_t partitions_k = store_t::partitions_k;
    static constexpr bool is_ordered_k = store_t::is_ordered_k;
    static constexpr bool inner_shares_clock_k = store_t::inner_shares_clock_k;
    static constexpr bool reads_marked_k = store_t::reads_marked_k;
    static constexpr bool commit_awaits_publication_k = store_t::commit_awaits_publication_k;

  private:
    using shared_lock_t = typename store_t::shared_lock_t;
    using writing_part_lock_t = typename store_t::writing_part_lock_t;
    using touched_parts_lock_t = typename store_t::touched_parts_lock_t;

  public:

    // The locks of a commit between its two steps: every touched partition held exclusively
    // and validated. Dropping it unpublished (destroyed or released) releases them (epoch + 1
    // each) and leaves the transaction staged; publishing it afterwards is refused. Between
    // the two steps the owner calls nothing else on the transaction, nor destroys it.
    class prepared_commit_t {
      public:
        prepared_commit_t(prepared_commit_t&&) noexcept = default;
        prepared_commit_t& operator=(prepared_commit_t&&) = delete;
        prepared_commit_t(prepared_commit_t const&) = delete;
        prepared_commit_t& operator=(prepared_commit_t const&) = delete;
        ~prepared_commit_t() = default;

        // Drops the hold where it stands, as destruction does; a second call does nothing.
        void release() noexcept { held_.release(); }

      private:
        friend class partitioned_transaction;
        prepared_commit_t(partitioned_transaction const& owner, touched_parts_lock_t&& held) noexcept
            : owner_(&owner), held_(std::move(held)) {}

        partitioned_transaction const* owner_;
        touched_parts_lock_t held_;
    };

    // Every partition's lock held shared between the two steps of a cut (cut_hold.hpp); no
    // epoch moves, since nothing is written under it. Between the two steps the owner calls
    // nothing else on the transaction, nor moves or destroys it.
    using cut_hold_t = cut_hold<partitioned_transaction, partitions_k>;

    // Opens a transaction over every partition of `db`, built where it stands: the 16 inner
    // transactions are made in place, so opening moves none of them (nor the lease).
    // Snapshot partitions: the lease first, then the one generation all 16 share. No partition
    // lock is taken and no epoch moves: an inner transaction copies only what its partition
    // store fixed when it was made (key order or hash, allocator) and counters that are
    // atomics; it writes nothing a reader or a cursor of the store could see until it stages,
    // and every step that does so locks the partition (and moves its epoch) then.
    explicit partitioned_transaction(store_t& db) noexcept
        : store_(&db), partitions_(open_partitions_(db, lease_, std::make_index_sequence<partitions_k>{})) {}

    // The lease is relinked to its new home; the source is left with nothing to withdraw.
    partitioned_transaction(partitioned_transaction&& other) noexcept
        : store_(std::exchange(other.store_, nullptr)), lease_(std::move(other.lease_)),
          partitions_(std::move(other.partitions_)), touched_(std::exchange(other.touched_, {})),
          staged_(std::exchange(other.staged_, {})), written_(std::exchange(other.written_, {})),
          erasing_(std::exchange(other.erasing_, {})),
          is_staged_(std::exchange(other.is_staged_, false)), unsettled_(std::exchange(other.unsettled_, false)),
          unsettled_stamp_(std::exchange(other.unsettled_stamp_, 0)),
          owed_steps_(std::exchange(other.owed_steps_, 0)) {}
    partitioned_transaction& operator=(partitioned_transaction&&) = delete;
    partitioned_transaction(partitioned_transaction const&) = delete;
    partitioned_transaction& operator=(partitioned_transaction const&) = delete;

    // Retires the lease, then destroys the inner transactions from partition 15 down. Only
    // those holding staged versions touch their partition store (withdrawing the versions),
    // each under that partition's write lock; the others are freed without a lock. Last,
    // with the snapshot given up, steps of reclaiming in the partitions that filed under it
    // and those waiting for one.
    ~partitioned_transaction() {
        if (!store_) return;
        if constexpr (inner_shares_clock_k) lease_.retire();
        for (std::size_t i = partitions_k; i-- > 0;) {
            if (!holds_staged_versions_(i)) continue;
            writing_part_lock_t held(store_->mutexes_[i], keys_stay_k);
            inner_transaction_t dying(std::move(partitions_[i]));
        }
        store_->reclaim_after_departure_(owed_steps_ | closed_partitions_());
    }

    // ---- Writes -----------------------------------------------------------------------------

    // Buffered in the key's inner transaction, privately: no lock. The partition is marked
    // first, so a failed write still leaves it marked.
    status_t upsert(value_t&& element) noexcept {
        settle_snapshot_();
        std::size_t const p = store_->partition_of(element);
        mark_written_(p);
        return partitions_[p].upsert(std::move(element));
    }

    template <typename comparable_type_, typename found_type_ = no_op<>, typename missing_type_ = no_op<>>
    status_t erase(comparable_type_ const& id, found_type_&& callback_found = found_type_(),
                   missing_type_&& callback_missing = missing_type_()) noexcept {
        settle_snapshot_();
        std::size_t const p = store_->partition_of(id);
        mark_written_(p);
        erasing_.mark(p);
        shared_lock_t held(store_->mutexes_[p]);
        return partitions_[p].erase(id, callback_found, callback_missing);
    }

    template <typename comparable_type_>
    status_t watch(comparable_type_ const& id) noexcept {
        settle_snapshot_();
        std::size_t const p = store_->partition_of(id);
        touched_.mark(p);
        shared_lock_t held(store_->mutexes_[p]);
        return partitions_[p].watch(id);
    }

    // Buffers an erasure of every key the transaction sees in the window, partition by
    // partition; each partition is locked exclusively in turn (its epoch + 1). Answers the
    // last failure; erasures buffered in other partitions stay buffered.
    template <typename callback_type_ = no_op<>>
    status_t erase_range(identifier_t const& lower, identifier_t const& upper,
                         callback_type_&& = callback_type_()) noexcept
        requires is_ordered_k
    {
        return erase_everywhere_([&](inner_transaction_t& inner) noexcept { return inner.erase_range(lower, upper); });
    }
    template <typename callback_type_ = no_op<>>
    status_t erase_from(identifier_t const& lower, callback_type_&& = callback_type_()) noexcept
        requires is_ordered_k
    {
        return erase_everywhere_([&](inner_transaction_t& inner) noexcept { return inner.erase_from(lower); });
    }
    template <typename callback_type_ = no_op<>>
    status_t erase_up_to(identifier_t const& upper, callback_type_&& = callback_type_()) noexcept
        requires is_ordered_k
    {
        return erase_everywhere_([&](inner_transaction_t& inner) noexcept { return inner.erase_up_to(upper); });
    }

    // ---- Reads --------------------------------------------------------------------------------

    template <typename comparable_type_, typename found_type_, typename missing_type_ = no_op<>>
    status_t find(comparable_type_ const& comparable, found_type_&& callback_found,
                  missing_type_&& callback_missing = missing_type_()) const noexcept {
        settle_snapshot_();
        std::size_t const p = store_->partition_of(comparable);
        mark_read_(p);
        shared_lock_t held(store_->mutexes_[p]);
        return partitions_[p].find(comparable, callback_found, callback_missing);
    }

    template <typename comparable_type_>
    expected<bool> contains(comparable_type_ const& comparable) const noexcept {
        settle_snapshot_();
        std::size_t const p = store_->partition_of(comparable);
        mark_read_(p);
        shared_lock_t held(store_->mutexes_[p]);
        return partitions_[p].contains(comparable);
    }

    // Partition by partition (each partition's keys in its own order), one shared lock at a
    // time; not a merged walk. Answers the first failure.
    template <typename callback_type_>
    status_t for_each(callback_type_&& callback) const noexcept {
        settle_snapshot_();
        status_t status = success_k;
        for (std::size_t p = 0; p != partitions_k; ++p) {
            mark_read_(p);
            shared_lock_t held(store_->mutexes_[p]);
            status = first_failure(status, partitions_[p].for_each(callback));
        }
        return status;
    }

    // The collector's walk over what the 16 inner transactions hold outside the store (their
    // buffers). No partition lock and no settling: the buffers are private, and the caller
    // holds the transaction's owner's lock.
    template <typename visitor_type_>
    void for_each_held(visitor_type_&& visit) const noexcept {
        for (inner_transaction_t const& inner : partitions_) inner.for_each_held(visit);
    }

    // Ordered walks over the window, all 16 partitions held shared, merged by key
    // (merged_walks.hpp). `callback` gets each element the transaction sees, ascending.
    template <typename callback_type_>
    status_t range(identifier_t const& lower, identifier_t const& upper, callback_type_&& callback) const noexcept
        requires is_ordered_k
    {
        return merged_walks<store_t>::range(*this, lower, upper, callback);
    }
    template <typename callback_type_>
    status_t range_from(identifier_t const& lower, callback_type_&& callback) const noexcept
        requires is_ordered_k
    {
        return merged_walks<store_t>::range_from(*this, lower, callback);
    }
    template <typename callback_type_>
    status_t range_up_to(identifier_t const& upper, callback_type_&& callback) const noexcept
        requires is_ordered_k
    {
        return merged_walks<store_t>::range_up_to(*this, upper, callback);
    }
    // The whole view in ascending key order, unlike for_each.
    template <typename callback_type_>
    status_t for_each_in_order(callback_type_&& callback) const noexcept
        requires is_ordered_k
    {
        return merged_walks<store_t>::everything(*this, callback);
    }

    // ---- Two phases ------------------------------------------------------------------------

    // Stages the touched partitions one at a time, ascending. When one refuses, those staged
    // here are rolled back (the refusing one undid itself) and its status is answered; the
    // marks stay, so the transaction can be staged again.
    status_t stage() noexcept {
        settle_snapshot_();
        touched_partitions_t staged_now;
        status_t status = success_k;
        touched_.for_each_marked([&](std::size_t i) noexcept {
            if (failed(status)) return;
            {
                writing_part_lock_t held(store_->mutexes_[i], keys_stay_k);
                status = partitions_[i].stage();
            }
            if (succeeded(status)) {
                staged_now.mark(i);
                staged_.mark(i);
            }
        });
        if (failed(status)) {
            staged_now.for_each_marked([&](std::size_t j) noexcept {
                writing_part_lock_t held(store_->mutexes_[j], keys_stay_k);
                (void)partitions_[j].rollback();
                staged_.unmark(j);
            });
            store_->note_everything_drawn_();  // the refusal may rest on an unpublished commit
            return status;
        }
        is_staged_ = true;
        return success_k;
    }

    status_t commit() noexcept {
        auto prepared = prepare_commit();
        if (!prepared) return prepared.status();
        return publish(std::move(*prepared));
    }

    // First commit step: settle, lock every touched partition (ascending) and validate each.
    // A partition marked after a successful stage by reads or watches alone is staged here
    // under its lock, which validates its record and places nothing; one that took writes
    // after the stage refuses with operation_not_permitted_k (they would not be published).
    // On a refusal every lock is released (epoch + 1 each) and nothing is published.
    expected<prepared_commit_t> prepare_commit() noexcept {
        settle_snapshot_();
        touched_parts_lock_t held(store_->mutexes_, touched_);
        status_t status = success_k;
        touched_.for_each_marked([&](std::size_t i) noexcept {
            if (failed(status)) return;
            inner_transaction_t& inner = partitions_[i];
            if (staged_.holds(i) || !is_staged_) {
                status = inner.validate_for_commit();
            } else if (written_.holds(i)) {
                status = operation_not_permitted_k;
            } else {
                status = inner.stage();
                if (succeeded(status)) staged_.mark(i);
            }
        });
        if (failed(status)) {
            // The refusal may rest on a commit not yet published: owed once the locks are gone.
            held.release();
            store_->note_everything_drawn_();
            return status;
        }
        return expected<prepared_commit_t>(prepared_commit_t(*this, std::move(held)));
    }

    // Second commit step: publish every touched partition, release, then (snapshot levels)
    // move the lease past the commit, or give it up when the transaction ends next, and
    // prune. Answers invalid_argument_k, publishing nothing, for a prepared commit of another
    // transaction or one already spent.
    status_t publish(prepared_commit_t&& prepared, after_publish_t after = after_publish_t::continues_k) noexcept {
        prepared_commit_t commit(std::move(prepared));
        // A spent preparation (moved from, or published already) holds no lock any more.
        if (commit.owner_ != this || !commit.held_.holds_locks()) return invalid_argument_k;
        if constexpr (inner_shares_clock_k)
            commit_under_one_stamp_(commit.held_, after);
        else
            commit_together_(commit.held_);
        touched_.clear();
        staged_.clear();
        written_.clear();
        erasing_.clear();
        is_staged_ = false;
        return success_k;
    }

    // Rolls back every staged partition, ascending, each under its write lock; the last
    // failure is answered. The marks stay: the inner rollbacks put the writes back in their
    // buffers, and the next stage must visit those partitions again. Partitions marked after
    // the stage hold nothing staged and are passed over.
    status_t rollback() noexcept {
        settle_snapshot_();
        status_t status = success_k;
        touched_.for_each_marked([&](std::size_t i) noexcept {
            if (is_staged_ && !staged_.holds(i)) return;
            writing_part_lock_t held(store_->mutexes_[i]);
            if (status_t const one = partitions_[i].rollback(); failed(one)) status = one;
        });
        staged_.clear();
        is_staged_ = false;
        return status;
    }

    // Back to a fresh transaction: every partition reset under its write lock (snapshot
    // levels: all at one new snapshot, each with a new generation, which includes what the
    // thread has written or decided from on the store).
    status_t reset() noexcept {
        settle_snapshot_();
        status_t status;
        if constexpr (inner_shares_clock_k) {
            store_->await_own_view();
            generation_t const snapshot = store_->clock_.take_snapshot(lease_);
            status = for_parts_([&](inner_transaction_t& inner) noexcept { return inner.reset_at(snapshot); });
            store_->reclaim_after_departure_(closed_partitions_());  // the old snapshot is given up
        } else {
            status = for_parts_([](inner_transaction_t& inner) noexcept { return inner.reset(); });
        }
        touched_.clear();
        staged_.clear();
        written_.clear();
        erasing_.clear();
        is_staged_ = false;
        return status;
    }

    // ---- A cut across stores (snapshot levels) ------------------------------------------------

    // First step: every partition's lock, shared, ascending.
    cut_hold_t hold_for_cut() const noexcept { return cut_hold_t(*this); }

    // Second step: the lease and every inner snapshot move to the published stamp once every
    // stamp drawn is published (no commit can be in flight under the hold), then the hold is
    // released. A hold that is not a live one of this transaction is refused with
    // invalid_argument_k (and released all the same); a transaction that has marked a
    // partition or is staged, with operation_not_permitted_k. Either way the snapshot stays.
    // A commit of its own left unsettled is covered: its stamp is drawn, so the new snapshot
    // includes it. The versions kept for the old snapshot are left to the partitions'
    // reclaiming steps.
    status_t take_cut(cut_hold_t&& hold) noexcept
        requires inner_shares_clock_k
    {
        cut_hold_t held(std::move(hold));
        if (!held.held_by(*this)) return invalid_argument_k;
        if (!touched_.empty() || is_staged_) return operation_not_permitted_k;
        generation_t const snapshot = store_->clock_.take_quiet_snapshot(lease_);
        for (inner_transaction_t& inner : partitions_) inner.adopt_snapshot(snapshot);
        unsettled_ = false;
        unsettled_stamp_ = 0;
        return success_k;
    }

    // ---- Observers for tests and diagnostics ----------------------------------------------------

    inner_transaction_t const& partition(std::size_t partition_index) const noexcept {
        return partitions_[partition_index];
    }
    touched_partitions_t const& touched() const noexcept { return touched_; }
    touched_partitions_t const& staged() const noexcept { return staged_; }
    store_t* store() const noexcept { return store_; }
    lease_t const& lease() const noexcept { return lease_; }
    generation_t unsettled_stamp() const noexcept { return unsettled_stamp_; }

  private:
    // Opening's parts: every inner transaction returned as a prvalue into its place in the
    // array, which is itself returned into the member.
    static inner_transaction_t open_partition_(typename store_t::inner_store_t& partition,
                                               [[maybe_unused]] generation_t generation,
                                               [[maybe_unused]] generation_t snapshot) noexcept {
        if constexpr (inner_shares_clock_k)
            return inner_transaction_t(partition, generation, snapshot);
        else
            return inner_transaction_t(partition);
    }
    template <std::size_t... index_>
    static partition_transactions_t open_partitions_(store_t& db, lease_t& lease,
                                                     std::index_sequence<index_...>) noexcept {
        [[maybe_unused]] generation_t snapshot = 0;
        [[maybe_unused]] generation_t generation = 0;
        if constexpr (inner_shares_clock_k) {
            db.await_own_view();  // the snapshot holds what this thread wrote or decided from
            snapshot = db.clock_.take_snapshot(lease);
            generation = db.clock_.next_generation();
        }
        return partition_transactions_t{{open_partition_(db.partitions_[index_], generation, snapshot)...}};
    }

    // The merged walks settle, mark and read the inner transactions under the 16 shared
    // partition locks they take themselves.
    friend class merged_walks<store_t>;
    friend cut_hold_t;

    // A cut's hold: every partition shared, ascending; let go descending, each on the stripe
    // it was taken on.
    void lock_for_cut_(typename cut_hold_t::stripes_t& stripes) const noexcept {
        for (std::size_t i = 0; i != partitions_k; ++i) stripes[i] = lock_shared_keeping_stripe(store_->mutexes_[i]);
    }
    void unlock_for_cut_(typename cut_hold_t::stripes_t const& stripes) const noexcept {
        for (std::size_t i = partitions_k; i-- > 0;) unlock_shared_kept_stripe(store_->mutexes_[i], stripes[i]);
    }

    // The publishing half of a commit whose touched partitions `held` has locked and
    // validated (prepare_commit). A commit over monotonic partitions publishes each under a
    // stamp of its own partition's counter; one over snapshot partitions draws one stamp of
    // the shared clock for all of them. Locking and validation come first, in
    // prepare_commit, so that a commit across several containers validates every one of
    // them before it publishes any.
    void commit_together_(touched_parts_lock_t& held) noexcept {
        held.locked().for_each_marked([&](std::size_t i) noexcept {
            publish_noting_keys_(held, i, [&]() noexcept { partitions_[i].publish_under(); });
        });
        held.release();
    }

    // Publishes partition i's share (under `held`) and notes whether it may have added or
    // removed a key: a share of upserts alone changes the keys exactly when it changes their
    // count; one with an erasure may add one key and remove another.
    template <typename publish_type_>
    void publish_noting_keys_(touched_parts_lock_t& held, std::size_t i, publish_type_&& publish) noexcept {
        if constexpr (is_ordered_k) {
            std::size_t const before = store_->partitions_[i].size();
            publish();
            if (erasing_.holds(i) || store_->partitions_[i].size() != before) held.note_keys_moved(i);
        } else {
            publish();
        }
    }

    void commit_under_one_stamp_(touched_parts_lock_t& held, after_publish_t after) noexcept {
        touched_partitions_t const locked = held.locked();
        if (locked.empty()) return end_untouched_(held, after);
        clock_t& clock = store_->clock_;
        typename clock_t::commit_in_flight_t in_flight;
        clock.begin_commit_in_room(in_flight);
        commit_stamp_t const stamp = in_flight.stamp();
        locked.for_each_marked([&](std::size_t i) noexcept {
            publish_noting_keys_(held, i, [&]() noexcept { partitions_[i].publish_under(stamp); });
        });
        clock.end_commit(in_flight);
        held.release();
        // Owed to the thread's next read (the transaction's own next operation settles on it
        // anyway), or waited for now at strict serializable, with no lock held.
        if constexpr (commit_awaits_publication_k)
            clock.await_published(stamp);
        else
            clock.note_seen(static_cast<generation_t>(stamp));
        // A transaction that ends next gives its snapshot up now instead of moving it: the
        // prune below then drops what only it could still read, and its destruction takes
        // the one round of reclaiming, where moving would cost a round here and one there.
        bool const continues = after == after_publish_t::continues_k;
        if (continues)
            clock.take_snapshot(lease_);
        else
            lease_.retire();
        unsettled_ = true;
        unsettled_stamp_ = static_cast<generation_t>(stamp);
        // A partition that filed under the closed snapshot reads its closing in the prune's
        // step; the others that did are stepped now, or by the end that follows.
        std::uint64_t closed = closed_partitions_();
        locked.for_each_marked([&](std::size_t i) noexcept {
            writing_part_lock_t pruning(store_->mutexes_[i], keys_stay_k);
            partitions_[i].prune_committed(stamp, nullptr, (closed >> i & 1) != 0);
            closed &= ~(std::uint64_t{1} << i);
        });
        if (continues)
            store_->reclaim_after_departure_(closed);
        else
            owed_steps_ |= closed;
    }

    // A commit over no partition publishes nothing and holds no lock, so it draws no stamp:
    // one drawn here would be in flight under a caller holding all 16 partitions, which takes
    // every stamp drawn for published (size(), pop_smallest, the walks over two stores, a
    // cut). Nothing was written or decided, so nothing is owed either. Otherwise it ends as a
    // commit does: the lease moves on (or is given up), and the next operation settles on a
    // snapshot taken then, after waiting for every stamp drawn before this commit, which
    // covers what the thread had written or decided from on the store, as a commit's own
    // stamp, drawn after those, would.
    void end_untouched_(touched_parts_lock_t& held, after_publish_t after) noexcept {
        held.release();  // locks nothing; the hold is spent
        unsettled_ = true;
        unsettled_stamp_ = store_->clock_.drawn_stamp();
        if (after == after_publish_t::ends_k) {
            lease_.retire();
            owed_steps_ |= closed_partitions_();
            return;
        }
        store_->clock_.take_snapshot(lease_);
        store_->reclaim_after_departure_(closed_partitions_());  // the old snapshot is given up
    }

    // The partitions that filed versions under the snapshots this transaction has given up
    // since the last call (snapshot_clock.hpp, take_closed_stores): where its end frees or
    // hands down something. A renewal that takes no step here (settling after a commit, a
    // cut) leaves its own to the next call.
    std::uint64_t closed_partitions_() noexcept {
        if constexpr (inner_shares_clock_k)
            return lease_.take_closed_stores();
        else
            return 0;
    }

    // After a commit, the next operation waits for unsettled_stamp_ to be published, and for
    // what the calling thread owes its own reads, and moves the lease and every inner
    // snapshot to the current published stamp. Takes no partition lock. Nothing to do for monotonic partitions.
    void settle_snapshot_() const noexcept {
        if constexpr (inner_shares_clock_k) {
            if (!unsettled_) return;
            clock_t& clock = store_->clock_;
            clock.await_published(static_cast<commit_stamp_t>(unsettled_stamp_));
            // What the thread wrote or decided from since the commit (a direct write, an
            // insertion that found its key) may lie behind a commit still in flight elsewhere.
            store_->await_own_view();
            generation_t const moved = clock.take_snapshot(lease_);
            for (inner_transaction_t& inner : partitions_) inner.adopt_snapshot(moved);
            unsettled_ = false;
            unsettled_stamp_ = 0;
        }
    }

    // A read that the inner transaction records (serializable levels) must be validated.
    void mark_read_(std::size_t partition_index) const noexcept {
        if constexpr (reads_marked_k) touched_.mark(partition_index);
    }

    // `callable` on every inner transaction, ascending, each under its partition's write
    // lock (epoch + 1); every partition is visited and the last failure answered.
    template <typename callable_type_>
    status_t for_parts_(callable_type_&& callable) noexcept {
        status_t status = success_k;
        for (std::size_t i = 0; i != partitions_k; ++i) {
            writing_part_lock_t held(store_->mutexes_[i]);
            if (status_t const one = callable(partitions_[i]); failed(one)) status = one;
        }
        return status;
    }

    // The same over the touched partitions only.
    template <typename callable_type_>
    status_t for_touched_parts_(callable_type_&& callable) noexcept {
        status_t status = success_k;
        touched_.for_each_marked([&](std::size_t i) noexcept {
            writing_part_lock_t held(store_->mutexes_[i]);
            if (status_t const one = callable(partitions_[i]); failed(one)) status = one;
        });
        return status;
    }

    // Whether inner transaction i has versions staged in its partition. The record kept here
    // says so; the inner transaction is asked too, so a withdrawal can never run without its
    // partition's lock.
    bool holds_staged_versions_(std::size_t i) const noexcept {
        return staged_.holds(i) || partitions_[i].staging() == staged_k;
    }

    void mark_written_(std::size_t partition_index) noexcept {
        touched_.mark(partition_index);
        written_.mark(partition_index);
    }

    template <typename erasure_type_>
    status_t erase_everywhere_(erasure_type_&& erasure) noexcept {
        settle_snapshot_();
        for (std::size_t i = 0; i != partitions_k; ++i) {
            mark_written_(i);
            erasing_.mark(i);
        }
        return for_parts_(erasure);
    }

    store_t* store_;
    // Before the partitions: opening takes the lease, then builds them at its snapshot.
    [[no_unique_address]] mutable lease_t lease_;
    mutable partition_transactions_t partitions_;
    mutable touched_partitions_t touched_{};
    touched_partitions_t staged_{};
    touched_partitions_t written_{};
    // Partitions where an erasure may be buffered (until a publish or reset empties them).
    touched_partitions_t erasing_{};
    bool is_staged_ = false;
    mutable bool unsettled_ = false;
    mutable generation_t unsettled_stamp_ = 0;
    // Partitions an ending commit left for the transaction's end to step (one bit each).
    std::uint64_t owed_steps_ = 0;
};

} // namespace tolvenmark::brivantile

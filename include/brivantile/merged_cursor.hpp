#pragma once
// The ordered cursor of a partitioned sorted store: walks the keys of all 16 partitions in
// ascending order, one key per step, holding no lock and no snapshot between steps.
//
// The cursor keeps one front per partition, an owned copy of that partition's next key for
// the walk. A step re-reads the partitions whose write epoch moved since it last read them,
// picks the smallest front, checks under that partition's shared lock that the key is still
// visible, hands it out and refills that front from the same partition.
//
//   ordered_cursor_t
//   +------------------------------------------------------------------------------+
//   | store_        borrowed; the owner keeps the store alive                      |
//   | fronts_       16 owned keys: partition i's next key (when states_[i] holds)  |
//   | states_       16 x front_state_t                                             |
//   | seen_epochs_  16 x epoch_t: partition i's epoch as of its last read          |
//   |               (unread_epoch_k: the last read could not copy its key)         |
//   | position_     start key, then the last key handed out                        |
//   | seed_         where a read starts: smallest / at position_ / past position_  |
//   | bound_        exclusive upper bound, when limit_ says so                     |
//   | limit_, past_the_bound_                                                      |
//   +------------------------------------------------------------------------------+
//
// Keys that cannot be copied for lack of memory: a front whose key could not be copied is
// left empty and marked unread, so the next step reads that partition again whatever its
// epoch, and a step hands nothing out while any front is unread (that front might hold the
// smallest key). Such a step answers out_of_memory_heap_k; the walk is not over, and the
// next step tries again. The chosen key is moved out of its front rather than copied, and
// becomes the position when it is handed out, so a delivery copies nothing but its refill.
// The caller's own copy of the element can fail too: then the chosen key goes back into its
// front, the position stays, and the failure is answered, so the next step offers the same
// key again.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>

#include "brivantile/cursor_modes.hpp"
#include "brivantile/merge_fronts.hpp"
#include "brivantile/partition_locks.hpp"
#include "brivantile/shared.hpp"
#include "brivantile/spin_shared_mutex.hpp"

namespace tolvenmark::brivantile {


// `store_type_` is a partitioned store, whose friend the cursor is: it reads the store's
// `mutexes_`, `partitions_`, `comparator_` and `epoch_seen_`.
template <typename store_type_>
class merged_ordered_cursor {
  public:
    using store_t = store_type_;
    using identifier_t = typename store_t::identifier_t;
    using epochs_t = std::array<epoch_t, merged_partitions_k>;
    // The fronts are sized for the merge's fixed partition count; any other store would be
    // read out of bounds or only in part.
    static_assert(store_t::partitions_k == merged_partitions_k);

    // Epochs count writes from 0 and grow by one per write: this value is never reached, so
    // a front marked with it is read again at the next step.
    static constexpr epoch_t unread_epoch_k = std::numeric_limits<epoch_t>::max();

    // Every key, from the smallest.
    explicit merged_ordered_cursor(store_t const& store) noexcept : store_(&store) { seed_every_front_(); }

    // Keys not less than `from`.
    merged_ordered_cursor(store_t const& store, identifier_t&& from) noexcept
        : store_(&store), position_(std::move(from)), seed_(the_given_bound_k) {
        seed_every_front_();
    }

    merged_ordered_cursor(merged_ordered_cursor&& other) noexcept
        : store_(std::exchange(other.store_, nullptr)), fronts_(std::move(other.fronts_)), states_(other.states_),
          seen_epochs_(other.seen_epochs_), position_(std::move(other.position_)), seed_(other.seed_),
          bound_(std::move(other.bound_)), limit_(other.limit_), past_the_bound_(other.past_the_bound_) {}
    merged_ordered_cursor(merged_ordered_cursor const&) = delete;
    merged_ordered_cursor& operator=(merged_ordered_cursor const&) = delete;
    merged_ordered_cursor& operator=(merged_ordered_cursor&&) = delete;
    ~merged_ordered_cursor() = default;

    // Keys not less than `upper` end the walk. Reading the fronts never looks at the bound,
    // so the factories set it after seeding.
    void limit_to(identifier_t&& upper) noexcept {
        bound_ = std::move(upper);
        limit_ = up_to_the_bound_k;
    }

    // The walk has ended for good: it met the bound, or no front holds a key (and none is
    // waiting to be read again). Keys written later are then not seen.
    bool exhausted() const noexcept {
        if (!store_ || past_the_bound_) return true;
        for (std::size_t i = 0; i != merged_partitions_k; ++i)
            if (states_[i] == holds_a_key_k || seen_epochs_[i] == unread_epoch_k) return false;
        return true;
    }

    // One step. `callback_found` is called at most once, with the partition's element (the
    // key, or the entry of a map) while that partition's shared lock is held; it copies what
    // it keeps, takes no lock of this store and answers whether its copy succeeded.
    // `callback_missing` is called when the step hands nothing out. Answers success_k when a
    // key was handed out or the walk has ended, or the failure of a copy (a front's key, or
    // the callback's) when nothing was handed out: the walk is not over, and the next step
    // reads again what could not be copied or offers the same key again.
    template <typename found_type_, typename missing_type_ = no_op<>>
    status_t next(found_type_&& callback_found, missing_type_&& callback_missing = missing_type_()) noexcept {
        // An ended walk stays ended, also for a caller that steps without asking first.
        if (exhausted()) {
            callback_missing();
            return success_k;
        }
        for (;;) {
            if (status_t const refreshed = refresh_stale_fronts_(); failed(refreshed)) {
                callback_missing();
                return refreshed;
            }
            marked_partition_t const smallest = detail::smallest_front(comparator_(), fronts_, states_);
            if (smallest.presence == none_marked_k) {
                callback_missing();
                return success_k;
            }
            std::size_t const i = smallest.index;
            if (limit_ == up_to_the_bound_k && !comparator_()(fronts_[i], bound_)) {
                past_the_bound_ = true;
                callback_missing();
                return success_k;
            }

            // The front is refilled or given its key back on every path below, so the key is
            // moved, not copied.
            identifier_t chosen = std::move(fronts_[i]);
            states_[i] = exhausted_k;
            bool delivered = false;
            status_t copied = success_k;
            {
                typename store_t::shared_lock_t held(store_->mutexes_[i]);
                auto const& part = store_->partitions_[i];
                // The first key visible now that is not less than the chosen one: the chosen
                // key itself, or the next one when it vanished (even by a removal that moved
                // no epoch).
                bool refused = false;
                (void)part.lower_bound(chosen, [&](auto const& element) noexcept {
                    if (comparator_()(chosen, mapping_key_or_itself(element))) {
                        copied = detail::fill_front(fronts_[i], states_[i], element);
                        return;
                    }
                    copied = callback_found(element);
                    refused = failed(copied);
                    delivered = !refused;
                }, no_op<>{});
                if (refused) {
                    // The caller could not take the key: it goes back into its front, still
                    // the partition's next key for the walk. The recorded epoch stays the one
                    // of the front's last read, so a write since then is read again.
                    fronts_[i] = std::move(chosen);
                    states_[i] = holds_a_key_k;
                } else {
                    if (delivered) {
                        position_ = std::move(chosen);
                        (void)part.upper_bound(position_, [&](auto const& element) noexcept {
                            copied = detail::fill_front(fronts_[i], states_[i], element);
                        }, no_op<>{});
                    }
                    // Loaded under the lock: no write of this partition falls between the
                    // read and the recorded epoch.
                    seen_epochs_[i] = failed(copied) ? unread_epoch_k : epoch_seen_(i);
                }
            }
            if (delivered) {
                // A refill that could not be copied is read again by the next step.
                seed_ = past_the_last_k;
                return success_k;
            }
            if (failed(copied)) {
                callback_missing();
                return copied;
            }
        }
    }

  private:
    auto const& comparator_() const noexcept { return store_->comparator_; }

    // Acquire load, pairing with the release increment a writer makes when it gives up the
    // partition.
    epoch_t epoch_seen_(std::size_t partition_index) const noexcept { return store_->epoch_seen_(partition_index); }

    void seed_every_front_() noexcept {
        for (std::size_t i = 0; i != merged_partitions_k; ++i) seed_one_front_(i, epoch_seen_(i));
    }

    // Reads partition i's first visible key for this walk into its front. `written` is the
    // epoch loaded before the lock was taken: a write released in between is already in the
    // front while the recorded epoch is older, so the partition is only read once more.
    status_t seed_one_front_(std::size_t i, epoch_t written) noexcept {
        states_[i] = exhausted_k;
        status_t copied = success_k;
        auto fill = [&](auto const& element) noexcept { copied = detail::fill_front(fronts_[i], states_[i], element); };
        typename store_t::shared_lock_t held(store_->mutexes_[i]);
        auto const& part = store_->partitions_[i];
        switch (seed_) {
        case the_smallest_k: (void)part.smallest(fill, no_op<>{}); break;
        case the_given_bound_k: (void)part.lower_bound(position_, fill, no_op<>{}); break;
        case past_the_last_k: (void)part.upper_bound(position_, fill, no_op<>{}); break;
        }
        seen_epochs_[i] = failed(copied) ? unread_epoch_k : written;
        return copied;
    }

    // Re-reads every partition whose epoch moved (exhausted fronts too, so a partition that
    // had run dry offers keys again), and every front left unread. Partitions whose epoch did
    // not move are not locked. Answers the first failed copy.
    status_t refresh_stale_fronts_() noexcept {
        status_t refreshed = success_k;
        for (std::size_t i = 0; i != merged_partitions_k; ++i) {
            epoch_t const now = epoch_seen_(i);
            if (now != seen_epochs_[i]) refreshed = first_failure(refreshed, seed_one_front_(i, now));
        }
        return refreshed;
    }

    store_t const* store_;
    fronts_t<identifier_t> fronts_{};
    front_states_t states_{};  // all exhausted_k
    epochs_t seen_epochs_{};
    identifier_t position_{};
    cursor_seed_t seed_ = the_smallest_k;
    identifier_t bound_{};
    cursor_limit_t limit_ = the_whole_keyspace_k;
    bool past_the_bound_ = false;
};

} // namespace tolvenmark::brivantile

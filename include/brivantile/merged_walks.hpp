#pragma once
// Ordered walks over all 16 partitions that run under the partition locks they need for
// their whole length: the walks of a partitioned transaction (`range`, `range_from`,
// `range_up_to`, `everything`: all 16 partitions shared) and the partitioned `pop_smallest` (all 16
// exclusively). Both merge the 16 ordered views with `walk_merged` (merge_fronts.hpp):
// one front per partition, the smallest taken next, only the partition taken advanced.
//
// A transaction walk sees one consistent state: no writer can run while the 16 shared
// locks are held, and at the snapshot levels the transaction's snapshot is fixed. At the
// serializable levels every seed, refill and find records into its partition's inner
// transaction, so every partition is marked touched first and validated at stage and
// commit. The walk never stops early: a callback that has what it wants lets it run on, so
// the records cover the whole window.
//
// `merged_walks<store>` is a friend of the partitioned store and of its transaction: it
// reads their partitions and inner transactions under the locks it takes itself.
//
// Statuses of a transaction walk: the first failure of the seeds and finds (a failed
// recording), else the first failure of the refills, else a key that could not be copied
// into a front (out_of_memory_heap_k: that partition's remaining keys are missing from the
// walk), else success_k.

#include <array>
#include <atomic>
#include <cstddef>
#include <type_traits>
#include <utility>

#include "brivantile/merge_fronts.hpp"
#include "brivantile/shared.hpp"
#include "brivantile/spin_shared_mutex.hpp"

namespace tolvenmark::brivantile {

template <typename store_type_>
class merged_walks {
  public:
    using store_t = store_type_;
    using identifier_t = typename store_t::identifier_t;
    using transaction_t = typename store_t::transaction_t;

    // pop_smallest of a partitioned store: all 16 partitions exclusively (ascending), the
    // smallest key of each merged, and the partition holding the smallest of all asked to
    // pop it. A partition offers the key it would pop itself (its smallest key by the newest
    // committed version, which at the snapshot levels can be ahead of the published stamp),
    // so the merge and the pop agree. The fronts are seeded under the locks already held; no
    // lock is taken twice and no epoch moves (cursors find the key gone when they check it
    // under its lock); only the store's count of pops does. `callback_found` answers whether
    // its copy succeeded; a failed copy removes nothing and is answered.
    template <typename found_type_, typename missing_type_>
    static status_t pop_smallest(store_t& store, found_type_& callback_found, missing_type_& callback_missing) noexcept {
        static_assert(store_t::partitions_k == merged_partitions_k);
        typename store_t::template every_part_lock_t<unique_lock> held(store.mutexes_);

        std::size_t chosen = merged_partitions_k;  // no partition yet
        status_t const merged = detail::walk_merged<identifier_t>(
            store.comparator_, store.partitions_,
            [&store](std::size_t partition_index, auto& fill) noexcept {
                (void)store.partitions_[partition_index].smallest_committed(fill, no_op<>{});
            },
            [&chosen](std::size_t partition_index, identifier_t const&) noexcept {
                chosen = partition_index;
                return halt_k;
            });
        // A smallest key that could not be copied leaves the smallest of all unknown: remove
        // nothing rather than the wrong key.
        if (failed(merged)) return merged;
        if (chosen == merged_partitions_k) {
            callback_missing();
            return key_not_found_k;
        }
        status_t const popped = store.partitions_[chosen].pop_smallest(callback_found, callback_missing);
        if (succeeded(popped)) std::atomic_ref<epoch_t>(store.popped_).fetch_add(1, std::memory_order_release);
        return popped;
    }

    // The walks of a partitioned transaction.

    // Keys in [lower, upper).
    template <typename callback_type_>
    static status_t range(transaction_t const& transaction, identifier_t const& lower, identifier_t const& upper,
                          callback_type_& callback) noexcept {
        return walk_transaction_(
            transaction, [&lower](auto& source, auto& fill) noexcept { return source.lower_bound(lower, fill); },
            &upper, callback);
    }

    // Keys not less than `lower`.
    template <typename callback_type_>
    static status_t range_from(transaction_t const& transaction, identifier_t const& lower,
                               callback_type_& callback) noexcept {
        return walk_transaction_(
            transaction, [&lower](auto& source, auto& fill) noexcept { return source.lower_bound(lower, fill); },
            nullptr, callback);
    }

    // Keys less than `upper`, from the transaction's smallest key.
    template <typename callback_type_>
    static status_t range_up_to(transaction_t const& transaction, identifier_t const& upper,
                                callback_type_& callback) noexcept {
        return walk_transaction_(
            transaction, [](auto& source, auto& fill) noexcept { return source.smallest(fill); }, &upper, callback);
    }

    // Every key of the transaction's view, each partition seeded at its smallest key. At the
    // serializable levels the seeds and refills record every partition from the lowest key to
    // the highest, so the whole key space is read in all 16.
    template <typename callback_type_>
    static status_t everything(transaction_t const& transaction, callback_type_& callback) noexcept {
        return walk_transaction_(
            transaction, [](auto& source, auto& fill) noexcept { return source.smallest(fill); }, nullptr, callback);
    }

  private:
    // A read that finds nothing is not a failure of the walk around it.
    static constexpr status_t walk_status_of_(status_t status) noexcept {
        return status == key_not_found_k ? success_k : status;
    }

    // `seed(source, fill)` positions one partition's source (front_source_t); `upper` (null: none) halts the
    // walk at the first key not less than it; `callback` receives each element of the window.
    template <typename seed_type_, typename callback_type_>
    static status_t walk_transaction_(transaction_t const& transaction, seed_type_&& seed, identifier_t const* upper,
                                      callback_type_& callback) noexcept {
        static_assert(store_t::partitions_k == merged_partitions_k);

        // The clock's lock and any wait for publication come before every partition lock.
        transaction.settle_snapshot_();
        // Every seed records in its partition at the serializable levels.
        if constexpr (store_t::reads_marked_k)
            for (std::size_t i = 0; i != merged_partitions_k; ++i) transaction.mark_read_(i);

        store_t const& store = *transaction.store();
        auto& parts = transaction.partitions_;
        status_t reached = success_k;
        status_t walked;
        {
            typename store_t::template every_part_lock_t<shared_lock> held(store.mutexes_);
            std::array<front_source_t, merged_partitions_k> sources;
            for (std::size_t i = 0; i != merged_partitions_k; ++i) sources[i].inner = &parts[i];
            walked = detail::walk_merged<identifier_t>(
                store.comparator_, sources,
                [&](std::size_t i, auto& fill) noexcept {
                    reached = first_failure(reached, walk_status_of_(seed(sources[i], fill)));
                },
                [&](std::size_t i, identifier_t const& key) noexcept {
                    if (upper && !store.comparator_(key, *upper)) return halt_k;
                    // The element the front was filled from is the one a find of its key
                    // would hand out; only the find's record is still to be made.
                    callback(*sources[i].found);
                    reached = first_failure(reached, parts[i].record_found_read(key));
                    return resume_k;
                });
        }
        return first_failure(reached, walked);
    }

    using inner_transaction_t = typename transaction_t::inner_transaction_t;
    using element_t = typename store_t::value_t;

    // Inner transactions that can step on from where their last search stopped.
    static constexpr bool steps_on_k = requires { typename inner_transaction_t::walk_front_t; };
    struct no_front_t {};
    using walk_front_t = typename decltype([] {
        if constexpr (steps_on_k)
            return std::type_identity<typename inner_transaction_t::walk_front_t>{};
        else
            return std::type_identity<no_front_t>{};
    }())::type;

    // One partition as a source of the merge: its seed and refills go to the inner
    // transaction, and the element each found is kept with the front it filled. The walk holds
    // the partition locks throughout and the transaction changes nothing meanwhile, so the
    // element stays where it is until its front is taken, and a refill can step on from where
    // the search before it stopped instead of searching from the root (recording the same).
    struct front_source_t {
        inner_transaction_t const* inner = nullptr;
        element_t const* found = nullptr;
        [[no_unique_address]] walk_front_t front{};

        template <typename fill_type_>
        auto remembering(fill_type_& fill) noexcept {
            return [this, &fill](element_t const& element) noexcept {
                found = &element;
                fill(element);
            };
        }

        template <typename fill_type_>
        status_t lower_bound(identifier_t const& bound, fill_type_& fill) noexcept {
            if constexpr (steps_on_k)
                return inner->lower_bound_at(bound, front, remembering(fill), no_op<>{});
            else
                return inner->lower_bound(bound, remembering(fill), no_op<>{});
        }

        template <typename fill_type_>
        status_t smallest(fill_type_& fill) noexcept {
            if constexpr (steps_on_k)
                return inner->smallest_at(front, remembering(fill), no_op<>{});
            else
                return inner->smallest(remembering(fill), no_op<>{});
        }

        // The refill of the front just taken, whose key is `bound`.
        template <typename fill_type_, typename missing_type_>
        status_t upper_bound(identifier_t const& bound, fill_type_& fill, missing_type_&& missing) noexcept {
            if constexpr (steps_on_k)
                return inner->next_after(bound, front, remembering(fill), missing);
            else
                return inner->upper_bound(bound, remembering(fill), missing);
        }
    };
};

} // namespace tolvenmark::brivantile

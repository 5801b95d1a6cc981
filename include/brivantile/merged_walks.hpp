#pragma once
// Ordered walks over all 16 partitions that run under the partition locks they need for
// their whole length: the walks of a partitioned transaction (`range`, `range_from`,
// `range_up_to`, `everything`: all 16 partitions shared) and the partitioned `pop_smallest` (all 16
// exclusively). Both merge the 16 partitions with `walk_merged_`: one front per partition,
// the smallest offered to a step that answers whether the walk goes on (merge_control_t),
// only the partition taken advanced.
//
// A transaction walk sees one consistent state: no writer can run while the 16 shared
// locks are held, and at the snapshot levels the transaction's snapshot is fixed. So each
// partition's next element stays where it is until the merge takes it: the fronts are
// pointers into the partitions, never key copies, and a partition steps on from where it
// stands instead of searching again. At the serializable levels every partition is marked
// touched first, and each records once, at the end, the window it walked and the first key
// it read past the window (record_walk): what a search per key would record, in three log
// entries per partition instead of four per key. The walk never stops early: a callback that
// has what it wants lets it run on, so the records cover the whole window.
//
// `merged_walks<store>` is a friend of the partitioned store and of its transaction: it
// reads their partitions and inner transactions under the locks it takes itself.
//
// Statuses of a transaction walk: the first failed recording, else success_k. Every key of
// the window is handed out in any case.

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
    // so the merge and the pop agree. Nothing can change while all 16 are held, so each
    // partition's key is looked at where it lies rather than copied, and equal keys (which a
    // consistent store never has) go to the lowest partition. The merge's first step halts
    // it, so no partition is advanced. No lock is taken twice and no epoch moves (cursors
    // find the key gone when they check it under its lock); only the store's count of pops
    // does. `callback_found` answers whether its copy succeeded; a failed copy removes
    // nothing and is answered.
    template <typename found_type_, typename missing_type_>
    static status_t pop_smallest(store_t& store, found_type_& callback_found, missing_type_& callback_missing) noexcept {
        static_assert(store_t::partitions_k == merged_partitions_k);
        typename store_t::template every_part_lock_t<unique_lock> held(store.mutexes_);

        front_keys_t keys{};
        for (std::size_t i = 0; i != merged_partitions_k; ++i)
            (void)store.partitions_[i].smallest_committed(
                [&](auto const& element) noexcept { keys[i] = &mapping_key_or_itself(element); }, no_op<>{});
        std::size_t chosen = merged_partitions_k;  // no partition yet
        walk_merged_(
            store.comparator_, keys,
            [&chosen](std::size_t partition_index, identifier_t const&) noexcept {
                chosen = partition_index;
                return halt_k;
            },
            [](std::size_t) noexcept -> identifier_t const* { return nullptr; });
        if (chosen == merged_partitions_k) {
            callback_missing();
            return key_not_found_k;
        }
        // A pop out of memory touches nothing, the caller's callback included: the chosen
        // key is copied before the partition is asked, so one that cannot be refuses here.
        if (auto copied = copy_safely(*keys[chosen]); !copied) return copied.status();
        status_t const popped = store.partitions_[chosen].pop_smallest(callback_found, callback_missing);
        if (succeeded(popped)) std::atomic_ref<epoch_t>(store.popped_).fetch_add(1, std::memory_order_release);
        return popped;
    }

    // The walks of a partitioned transaction.

    // Keys in [lower, upper).
    template <typename callback_type_>
    static status_t range(transaction_t const& transaction, identifier_t const& lower, identifier_t const& upper,
                          callback_type_& callback) noexcept {
        return walk_transaction_(transaction, &lower, &upper, callback);
    }

    // Keys not less than `lower`.
    template <typename callback_type_>
    static status_t range_from(transaction_t const& transaction, identifier_t const& lower,
                               callback_type_& callback) noexcept {
        return walk_transaction_(transaction, &lower, nullptr, callback);
    }

    // Keys less than `upper`, from the transaction's smallest key.
    template <typename callback_type_>
    static status_t range_up_to(transaction_t const& transaction, identifier_t const& upper,
                                callback_type_& callback) noexcept {
        return walk_transaction_(transaction, nullptr, &upper, callback);
    }

    // Every key of the transaction's view, each partition from its smallest key. At the
    // serializable levels every partition records its whole key space as read.
    template <typename callback_type_>
    static status_t everything(transaction_t const& transaction, callback_type_& callback) noexcept {
        return walk_transaction_(transaction, nullptr, nullptr, callback);
    }

  private:
    using element_t = typename store_t::value_t;
    using walk_front_t = typename transaction_t::inner_transaction_t::walk_front_t;
    // Each partition's next key (null: none left), pointing into the partition.
    using front_keys_t = std::array<identifier_t const*, merged_partitions_k>;

    // The k-way merge of the 16 partitions, run under locks the caller holds for its whole
    // length, so that no key a front points at moves:
    //   keys          each partition's first key, seeded by the caller; left where each
    //                 partition stopped (the key the walk halted at, or null at its end)
    //   step(i, key)  offered the smallest key, which partition i holds; answers
    //                 merge_control_t: halt_k ends the walk, resume_k moves partition i on
    //   advance(i)    partition i's key after the one just taken (null: none left)
    // Only the partition taken changes between two steps, so a tournament picks the next. A
    // key lives in the one partition its hash chooses, so no two partitions offer equal keys
    // and a match needs one comparison (were two equal, the first step would go to the lower
    // partition).
    template <typename comparator_type_, typename step_type_, typename advance_type_>
    static void walk_merged_(comparator_type_ const& less, front_keys_t& keys, step_type_&& step,
                             advance_type_&& advance) noexcept {
        auto wins = [&](std::size_t a, std::size_t b) noexcept {
            if (!keys[a]) return false;
            return !keys[b] || less(*keys[a], *keys[b]);
        };
        detail::partition_tournament_t tournament;
        tournament.play_all(wins);
        for (;;) {
            std::size_t const taken = tournament.winner();
            if (!keys[taken] || step(taken, *keys[taken]) == halt_k) return;
            keys[taken] = advance(taken);
            tournament.replay(wins);
        }
    }

    // Each partition from its first key not less than `lower` (null: its smallest), merged in
    // ascending order up to the first key not less than `upper` (null: to the end).
    template <typename callback_type_>
    static status_t walk_transaction_(transaction_t const& transaction, identifier_t const* lower,
                                      identifier_t const* upper, callback_type_& callback) noexcept {
        static_assert(store_t::partitions_k == merged_partitions_k);

        // The clock's lock and any wait for publication come before every partition lock.
        transaction.settle_snapshot_();
        // Every partition records in its inner transaction at the serializable levels.
        if constexpr (store_t::reads_marked_k)
            for (std::size_t i = 0; i != merged_partitions_k; ++i) transaction.mark_read_(i);

        store_t const& store = *transaction.store();
        auto const& less = store.comparator_;
        auto& parts = transaction.partitions_;
        status_t recorded = success_k;
        typename store_t::template every_part_lock_t<shared_lock> held(store.mutexes_);

        // Per partition: where its walk stands, its next element and that element's key
        // (null: none left), and the first key it found (null: none).
        std::array<walk_front_t, merged_partitions_k> fronts;
        std::array<element_t const*, merged_partitions_k> next;
        front_keys_t keys;
        front_keys_t first;
        auto key_or_null = [](element_t const* element) noexcept {
            return element ? &identifier_of(*element) : nullptr;
        };
        for (std::size_t i = 0; i != merged_partitions_k; ++i) {
            next[i] = parts[i].first_at(lower, fronts[i]);
            first[i] = keys[i] = key_or_null(next[i]);
        }

        walk_merged_(
            less, keys,
            [&](std::size_t i, identifier_t const& key) noexcept {
                if (upper && !less(key, *upper)) return halt_k;
                callback(*next[i]);
                return resume_k;
            },
            [&](std::size_t i) noexcept {
                next[i] = parts[i].after(fronts[i]);
                return key_or_null(next[i]);
            });

        if constexpr (store_t::reads_marked_k)
            for (std::size_t i = 0; i != merged_partitions_k; ++i)
                recorded = first_failure(recorded, parts[i].record_walk(lower, keys[i], first[i]));
        return recorded;
    }
};

} // namespace tolvenmark::brivantile

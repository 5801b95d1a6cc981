#pragma once
// Reads over two stores of one configuration at once (subset and disjointness tests, set
// algebra): both operands' shared locks are taken up front, the container with the lower
// ordinal first and a store named twice only once, so two threads combining the same pair in
// opposite orders lock it in one order, and no thread asks again for a shared hold it already
// has (a queued writer would block that second request for good). The walk and every probe
// then reach the isolation stores directly, under the held locks, never through the sharing
// layer's own locking reads.

#include <cstddef>
#include <cstdint>

#include <array>
#include <bit>
#include <type_traits>
#include <utility>

#include "brivantile/shared.hpp"
#include "brivantile/status.hpp"
#include "stores/algebra.hpp"
#include "stores/held_members.hpp"
#include "stores/sorted_runs.hpp"

namespace tolvenmark::brivantile::py {

// The answer of one probe, handed to the operation's rule.
enum membership_t : std::uint8_t {
    on_one_side_k = 0,    // the walked member is absent from the probed store
    on_both_sides_k = 1,  // present
};

template <typename store_type_, bool partitioned_>
struct store_pair_walks {
    using store_t = store_type_;
    static constexpr std::size_t parts_k = [] {
        if constexpr (partitioned_)
            return store_t::partitions_k;
        else
            return std::size_t{1};
    }();

    // An ascending walk over one part of a held sorted store, in the inline order `less_`.
    template <typename less_type_>
    using part_members_t = held_members_t<typename store_t::inner_store_t, less_type_>;

    // A store's locks in shared mode: a partitioned store's in ascending partition index,
    // released descending. Epochs do not move: nothing is written.
    static void lock_shared(store_t const& store) noexcept {
        for (std::size_t p = 0; p != parts_k; ++p) lock_of(store, p).lock_shared();
    }
    static void unlock_shared(store_t const& store) noexcept {
        for (std::size_t p = parts_k; p != 0; --p) lock_of(store, p - 1).unlock_shared();
    }

    // Holds both operands for its lifetime, each store once, lower ordinal first.
    class both_held_t {
      public:
        both_held_t(store_t const& first, store_t const& second, bool second_locks_first) noexcept
            : earlier_(second_locks_first ? &second : &first), later_(second_locks_first ? &first : &second) {
            lock_shared(*earlier_);
            if (later_ != earlier_) lock_shared(*later_);
        }
        ~both_held_t() {
            if (later_ != earlier_) unlock_shared(*later_);
            unlock_shared(*earlier_);
        }
        both_held_t(both_held_t const&) = delete;
        both_held_t& operator=(both_held_t const&) = delete;

      private:
        store_t const* earlier_;
        store_t const* later_;
    };

    // Every visible member of a held store: a partitioned store partition by partition.
    template <typename callback_type_>
    static status_t for_each_held(store_t const& store, callback_type_&& callback) noexcept {
        status_t status = success_k;
        for (std::size_t p = 0; p != parts_k; ++p) status = first_failure(status, part(store, p).for_each(callback));
        return status;
    }

    // Membership in a held store: the key's own partition only.
    template <typename key_type_>
    static expected<bool> probe_held(store_t const& store, key_type_ const& key) noexcept {
        if constexpr (partitioned_)
            return store.partition(store.partition_of(key)).contains(key);
        else
            return store.inner_store().contains(key);
    }

    // The visible members of a held store: a partitioned store's partitions summed, all held.
    static std::size_t size_held(store_t const& store) noexcept {
        std::size_t total = 0;
        for (std::size_t p = 0; p != parts_k; ++p) total += part(store, p).size();
        return total;
    }

    // Whether every member of `first` is in `second` (`disjoint_`: none is), both stores
    // already held. Sorted stores decide part by part (a key lies in the same partition of
    // both), walking the two parts side by side in key order unless probing the few members
    // of a small part in a large one costs less; the first part that decides against ends
    // the walk. Nothing here allocates.
    template <bool disjoint_>
    static expected<bool> decide_held(store_t const& first, store_t const& second) noexcept {
        if constexpr (store_t::is_ordered_k) {
            return with_key_order(order_of(first), [&](auto less) noexcept -> expected<bool> {
                using walk_t = part_members_t<decltype(less)>;
                for (std::size_t p = 0; p != parts_k; ++p) {
                    if (probing_is_cheaper(part(first, p).size(), part(second, p).size())) {
                        expected<bool> probed = probe_part<disjoint_>(first, p, second);
                        if (!probed || !*probed) return probed;
                        continue;
                    }
                    walk_t mine(part(first, p), less);
                    walk_t theirs(part(second, p), less);
                    if (!walks_decide<disjoint_>(mine, theirs, less)) return expected<bool>(false);
                }
                return expected<bool>(true);
            });
        } else {
            bool answer = true;
            for (std::size_t p = 0; p != parts_k && answer; ++p) {
                expected<bool> probed = probe_part<disjoint_>(first, p, second);
                if (!probed) return probed;
                answer = *probed;
            }
            return expected<bool>(answer);
        }
    }

    // Whether probing `walked` members, each a search among `probed`, costs less than
    // walking both in order.
    static bool probing_is_cheaper(std::size_t walked, std::size_t probed) noexcept {
        return walked * static_cast<std::size_t>(std::bit_width(probed)) < 2 * (walked + probed);
    }

    // The decision over part p of `first`, each member probed in `second`. The walk cannot
    // be stopped, so after the deciding member it runs on without probing.
    template <bool disjoint_>
    static expected<bool> probe_part(store_t const& first, std::size_t p, store_t const& second) noexcept {
        bool answer = true;
        status_t probed = success_k;
        (void)part(first, p).for_each([&](auto const& member) noexcept {
            if (!answer || failed(probed)) return;
            expected<bool> found = probe_held(second, member);
            if (!found) {
                probed = found.status();
                return;
            }
            answer = disjoint_ ? !*found : *found;
        });
        if (failed(probed)) return probed;
        return expected<bool>(answer);
    }

    // The members an algebra walk keeps, copied into `loader` (a result's sorted_loader_t)
    // in key order, part by part: a key lies in the same part of both stores and of a
    // result of their configuration, so each part is merged on its own into the same part
    // of the result. `theirs`, when given, stands for the second store: part p's sorted run
    // of keys the caller holds. Both stores already held; the first failure (of a copy or of
    // the load) ends the walk and is answered.
    template <typename loader_type_>
    static status_t merge_held(store_t const& first, store_t const* second, algebra_t algebra,
                               std::array<key_run_t, parts_k> const* theirs, loader_type_& loader) noexcept
        requires store_t::is_ordered_k
    {
        return with_key_order(order_of(first), [&](auto less) noexcept -> status_t {
            auto const mine = [&first, less](std::size_t p) noexcept {
                return part_members_t<decltype(less)>(part(first, p), less);
            };
            if (second)
                return merge_each_(algebra, loader, less, mine, [second, less](std::size_t p) noexcept {
                    return part_members_t<decltype(less)>(part(*second, p), less);
                });
            return merge_each_(algebra, loader, less, mine,
                               [theirs](std::size_t p) noexcept { return run_walk_t((*theirs)[p]); });
        });
    }

    // The same against `count` keys the caller holds in strictly ascending order, in place
    // (a locked store only: its one part takes them all).
    template <typename loader_type_>
    static status_t merge_ascending_held(store_t const& first, key_variant_t const* keys, std::size_t count,
                                         algebra_t algebra, loader_type_& loader) noexcept
        requires(store_t::is_ordered_k && !partitioned_)
    {
        return with_key_order(order_of(first), [&](auto less) noexcept -> status_t {
            return merge_each_(
                algebra, loader, less,
                [&first, less](std::size_t p) noexcept { return part_members_t<decltype(less)>(part(first, p), less); },
                [keys, count](std::size_t) noexcept { return array_walk_t(keys, count); });
        });
    }

    // Whether `count` keys stand in strictly ascending order in the key order of `store`.
    static bool strictly_ascending(store_t const& store, key_variant_t const* keys, std::size_t count) noexcept
        requires store_t::is_ordered_k
    {
        return with_key_order(order_of(store), [&](auto less) noexcept {
            for (std::size_t i = 1; i < count; ++i)
                if (!less(&keys[i - 1], &keys[i])) return false;
            return true;
        });
    }

    // Keys the caller holds, each once, as sorted runs, one per part of `store` (sorted with
    // no lock: neither the order nor the partitions ever change).
    static status_t runs_of_keys(store_t const& store, key_variant_t const* keys, std::size_t count,
                                 std::array<key_run_t, parts_k>& runs) noexcept
        requires store_t::is_ordered_k
    {
        if constexpr (partitioned_) {
            // Each key's part is found once and counted, so every run is reserved whole.
            static_assert(parts_k <= 256, "part indices are bytes");
            basic_vector<std::uint8_t> parts;
            if (failed(parts.reserve(count))) return out_of_memory_heap_k;
            std::array<std::size_t, parts_k> counts{};
            for (std::size_t i = 0; i != count; ++i) {
                auto const p = static_cast<std::uint8_t>(store.partition_of(keys[i]));
                parts.push_back(assume_reserved_t{}, std::uint8_t{p});
                ++counts[p];
            }
            for (std::size_t p = 0; p != parts_k; ++p)
                if (failed(runs[p].reserve(counts[p]))) return out_of_memory_heap_k;
            for (std::size_t i = 0; i != count; ++i) runs[parts[i]].push_back(assume_reserved_t{}, &keys[i]);
        } else {
            if (failed(runs[0].reserve(count))) return out_of_memory_heap_k;
            for (std::size_t i = 0; i != count; ++i) runs[0].push_back(assume_reserved_t{}, &keys[i]);
        }
        with_key_order(order_of(store), [&](auto less) noexcept {
            // Keys handed over in order (a Python set of small integers) make ascending runs,
            // found in one pass over the keys where they lie rather than run by run.
            std::size_t i = 1;
            while (i < count && less(&keys[i - 1], &keys[i])) ++i;
            if (i < count)
                for (key_run_t& run : runs) sort_run(run, less);
        });
        return success_k;
    }

    // The same, holding both stores for the walk.
    template <bool disjoint_>
    static expected<bool> decide(store_t const& first, store_t const& second, bool second_locks_first) noexcept {
        both_held_t held(first, second, second_locks_first);
        return decide_held<disjoint_>(first, second);
    }

    // The subset answer and both sizes, all read under one hold of both stores. A first store
    // larger than the second cannot be within it, and an equality test needs no walk for
    // stores of different sizes: both cases answer false without walking.
    static expected<subset_relation_t> relate(store_t const& first, store_t const& second, bool second_locks_first,
                                              bool equal_sizes_only = false) noexcept {
        both_held_t held(first, second, second_locks_first);
        subset_relation_t relation;
        relation.first_size = size_held(first);
        relation.second_size = size_held(second);
        if (relation.first_size > relation.second_size ||
            (equal_sizes_only && relation.first_size != relation.second_size)) {
            relation.first_within_second = false;
            return relation;
        }
        expected<bool> within = decide_held<false>(first, second);
        if (!within) return within.status();
        relation.first_within_second = *within;
        return relation;
    }

    // One side of an algebra walk: each member of `walked`, probed in `probing`, handed on
    // when `keeps(membership)` holds. After a failing probe nothing more is probed or handed.
    template <typename keeps_type_, typename callback_type_>
    static void sweep(store_t const& walked, store_t const& probing, keeps_type_&& keeps, callback_type_& callback,
                      status_t& probed) noexcept {
        (void)for_each_held(walked, [&](auto const& member) noexcept {
            if (failed(probed)) return;
            expected<bool> found = probe_held(probing, member);
            if (!found) {
                probed = found.status();
                return;
            }
            if (keeps(*found ? on_both_sides_k : on_one_side_k)) callback(member);
        });
    }

    // The two phases: phase 1 walks `first` probing `second` under the operation's rule;
    // union and symmetric difference then walk `second` for what `first` lacks.
    template <typename callback_type_>
    static status_t walk_algebra(store_t const& first, store_t const& second, algebra_t algebra,
                                 callback_type_& callback) noexcept {
        status_t probed = success_k;
        auto const phase_one = [algebra](membership_t membership) noexcept {
            switch (algebra) {
            case union_k: return true;
            case intersection_k: return membership == on_both_sides_k;
            default: return membership == on_one_side_k;
            }
        };
        sweep(first, second, phase_one, callback, probed);
        if (failed(probed)) return probed;
        if (algebra == union_k || algebra == symmetric_difference_k)
            sweep(second, first, [](membership_t membership) noexcept { return membership == on_one_side_k; },
                  callback, probed);
        return probed;
    }

  private:
    // The merge of every part p, in turn, of the walks `mine_of(p)` and `others_of(p)`, each
    // into part p of the result: its nodes are then made part by part, as walks will read
    // them. (Stepping the parts' merges in turn would overlap their loads, but interleave
    // the result's parts in memory, which costs more when the result is walked and freed.)
    template <typename loader_type_, typename less_type_, typename mine_of_type_, typename others_of_type_>
    static status_t merge_each_(algebra_t algebra, loader_type_& loader, less_type_ less, mine_of_type_&& mine_of,
                                others_of_type_&& others_of) noexcept {
        for (std::size_t p = 0; p != parts_k; ++p) {
            auto keep = [&loader, p](key_variant_t const* member) noexcept -> status_t {
                auto copied = member->copy();
                if (!copied) return copied.status();
                if constexpr (partitioned_)
                    return loader.append(p, std::move(*copied));
                else
                    return loader.append(std::move(*copied));
            };
            auto mine = mine_of(p);
            auto others = others_of(p);
            if (status_t const merged = merge_walks(algebra, mine, others, less, keep); failed(merged)) return merged;
        }
        return success_k;
    }

    // The key order of a sorted store, as its key type's function.
    static key_less_fn_t order_of(store_t const& store) noexcept {
        return part(store, 0).entries().key_comp().comparator.less;
    }

    static auto& lock_of(store_t const& store, std::size_t p) noexcept {
        if constexpr (partitioned_)
            return store.partition_lock(p);
        else
            return store.mutex();
    }
    static auto const& part(store_t const& store, [[maybe_unused]] std::size_t p) noexcept {
        if constexpr (partitioned_)
            return store.partition(p);
        else
            return store.inner_store();
    }
};

} // namespace tolvenmark::brivantile::py

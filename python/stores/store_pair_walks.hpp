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

#include "brivantile/shared.hpp"
#include "brivantile/status.hpp"
#include "stores/algebra.hpp"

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
    // already held. The walk cannot be stopped, so after the deciding member it runs on
    // without probing.
    template <bool disjoint_>
    static expected<bool> decide_held(store_t const& first, store_t const& second) noexcept {
        bool answer = true;
        status_t probed = success_k;
        (void)for_each_held(first, [&](auto const& member) noexcept {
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

#pragma once
// The ordered slots of a store transaction (sorted stores only): a window of the
// transaction's view copied out in ascending key order, and a window erased inside the
// transaction.
//
// The walks themselves lock, overlay the transaction's buffer on the committed data and, at
// the serializable levels, record what they walked. Every walk runs to the end of its window
// whatever the limit, so the recorded window is the whole window and not the part copied.

#include <cstddef>
#include <cstdint>
#include <utility>

#include "brivantile/basic_vector.hpp"
#include "brivantile/shared.hpp"
#include "brivantile/status.hpp"
#include "stores/store_bridge_transactions.hpp"
#include "stores/store_ops.hpp"
#include "values/elements.hpp"
#include "values/releases.hpp"

namespace tolvenmark::brivantile::py {

template <typename store_type_>
struct transaction_walk_bridge {
    using store_t = store_type_;
    using bridge_t = transaction_bridge<store_t>;
    using element_t = typename bridge_t::element_t;
    using transaction_t = typename bridge_t::transaction_t;
    static constexpr bool associative_k = bridge_t::associative_k;

    // Appends a copy of one element (for a set, the member as the key and a default value);
    // a failed copy or growth appends nothing and is answered.
    static status_t collect(element_t const& element, basic_vector<entry_t>& into) noexcept {
        if (failed(into.reserve(into.size() + 1))) return out_of_memory_heap_k;
        // Int keys (with int values): the entry made from the integers, so that the compiler
        // sees which alternatives it moves and frees; the generic copies go through a visit
        // of each variant at every step.
        key_variant_t const& member = mapping_key_or_itself(element);
        if (member.index() == i64_k) {
            if constexpr (!associative_k) {
                into.push_back(assume_reserved_t{}, entry_t(key_variant_t(member.i64()), value_variant_t{}));
                return success_k;
            } else if (element.mapped.index() == value_i64_k) {
                std::int64_t const mapped = *std::get_if<value_i64_k>(&element.mapped.value);
                into.push_back(assume_reserved_t{}, entry_t(key_variant_t(member.i64()), value_variant_t(mapped)));
                return success_k;
            }
        }
        auto key = mapping_key_or_itself(element).copy();
        if (!key) return key.status();
        if constexpr (associative_k) {
            auto value = element.mapped.copy();
            if (!value) return value.status();
            into.push_back(assume_reserved_t{}, entry_t(std::move(*key), std::move(*value)));
        } else {
            into.push_back(assume_reserved_t{}, entry_t(std::move(*key), value_variant_t{}));
        }
        return success_k;
    }

    // At most `limit` entries of [lower, upper) (a null bound is an open end), ascending.
    // Object values are copied with new references, so the caller is attached for them.
    static status_t scan(releases_t& releases, void* box, key_variant_t const* lower, key_variant_t const* upper,
                         std::size_t limit, basic_vector<entry_t>& collected) noexcept {
        shared_lock<releases_t> in_flight(releases);
        status_t collecting = success_k;
        auto step = [&](element_t const& element) noexcept {
            if (failed(collecting) || collected.size() == limit) return;
            collecting = collect(element, collected);
        };
        status_t const walked = walk(bridge_t::transaction_of(box), lower, upper, step);
        return failed(walked) ? walked : collecting;
    }

    // Buffers an erasure of every key of [lower, upper) the transaction sees. With a bound the
    // layer collects and erases under its own locks; with none the whole view is collected in
    // key order, then erased key by key. A collected key that has left the view meanwhile (a
    // monotonic store shows other writers' commits as they land) is already where the erasure
    // would put it, so it counts as done.
    static status_t erase_range(releases_t& releases, void* box, key_variant_t const* lower,
                                key_variant_t const* upper) noexcept {
        shared_lock<releases_t> in_flight(releases);
        transaction_t& transaction = bridge_t::transaction_of(box);
        if (lower && upper) return transaction.erase_range(*lower, *upper);
        if (lower) return transaction.erase_from(*lower);
        if (upper) return transaction.erase_up_to(*upper);
        basic_vector<key_variant_t> keys;
        status_t collecting = success_k;
        status_t const walked = transaction.for_each_in_order([&](element_t const& element) noexcept {
            if (failed(collecting)) return;
            auto key = mapping_key_or_itself(element).copy();
            collecting = key ? keys.push_back(std::move(*key)) : key.status();
        });
        if (failed(walked)) return walked;
        if (failed(collecting)) return collecting;
        for (key_variant_t const& key : keys) {
            status_t const erased = transaction.erase(key, no_op<>{}, no_op<>{});
            if (failed(erased) && erased != key_not_found_k) return erased;
        }
        return success_k;
    }

    static constexpr void fill(store_ops_t& ops) noexcept {
        ops.transaction_scan = &scan;
        ops.transaction_erase_range = &erase_range;
    }

  private:
    // The walk that fits the bounds present.
    template <typename step_type_>
    static status_t walk(transaction_t const& transaction, key_variant_t const* lower, key_variant_t const* upper,
                         step_type_& step) noexcept {
        if (lower && upper) return transaction.range(*lower, *upper, step);
        if (lower) return transaction.range_from(*lower, step);
        if (upper) return transaction.range_up_to(*upper, step);
        return transaction.for_each_in_order(step);
    }
};

} // namespace tolvenmark::brivantile::py

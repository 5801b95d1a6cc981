#pragma once
// Ordered reads of a monotonic store transaction over the AVL core. Each reads one sequence
// of keys, the transaction's view:
//   - each own buffered version that is not a tombstone, with its own payload;
//   - each store key the transaction has not changed at all whose chain has a readable
//     version, with that version's payload.
// So an own change hides the store's version of its key, an own tombstone removes the key,
// and other transactions' staged versions are never seen. Nothing is recorded: a monotonic
// transaction keeps no read set.
//
// A walk is an ordered merge of two tree positions (own buffer, store chains). The two
// candidates never share a key, because a chain the transaction changed is passed over.
// Windows are half-open, [lower, upper); one whose lower key is not below its upper key
// holds nothing. Walks cannot stop early and allocate nothing; range erasures collect the
// keys first and only then buffer their erasures, so no walk reads a buffer being changed.

#include <cstdint>
#include <memory>
#include <utility>

#include "brivantile/basic_vector.hpp"
#include "brivantile/shared.hpp"
#include "brivantile/transaction_key_log.hpp"
#include "brivantile/versioned.hpp"

namespace tolvenmark::brivantile {

template <typename store_type_, typename transaction_type_>
class monotonic_transaction_walks {
    using store_t = store_type_;
    using value_t = typename store_t::value_t;
    using identifier_t = typename store_t::identifier_t;
    using versioned_t = typename store_t::versioned_t;
    using versioned_chain_t = typename store_t::versioned_chain_t;
    using keys_vector_t = basic_vector<
        identifier_t, typename std::allocator_traits<typename store_t::allocator_t>::template rebind_alloc<identifier_t>>;

  public:
    // The view's keys in [lower, upper).
    template <typename callback_type_>
    status_t range(identifier_t const& lower, identifier_t const& upper, callback_type_&& callback) const noexcept
        requires store_t::is_ordered_k
    {
        return walk_from_(lower, below_(upper), callback);
    }

    // The view's keys from lower on.
    template <typename callback_type_>
    status_t range_from(identifier_t const& lower, callback_type_&& callback) const noexcept
        requires store_t::is_ordered_k
    {
        return walk_from_(lower, everything_{}, callback);
    }

    // The view's keys below upper. Walks from the leftmost elements, so no copy of the
    // smallest entry is needed to learn where to start.
    template <typename callback_type_>
    status_t range_up_to(identifier_t const& upper, callback_type_&& callback) const noexcept
        requires store_t::is_ordered_k
    {
        walk_(changes_().begin(), entries_().begin(), below_(upper), callback);
        return success_k;
    }

    // The smallest view key, the first not less than a bound, the first greater than a bound:
    // `callback_found` at most once, else `callback_missing`. Always success_k.
    template <typename found_type_, typename missing_type_ = no_op<>>
    status_t smallest(found_type_&& callback_found, missing_type_&& callback_missing = missing_type_()) const noexcept
        requires store_t::is_ordered_k
    {
        merge_first_(first_readable_(entries_().begin()), first_present_(changes_().begin()), callback_found,
                     callback_missing);
        return success_k;
    }

    template <typename found_type_, typename missing_type_ = no_op<>>
    status_t lower_bound(identifier_t const& bound, found_type_&& callback_found,
                         missing_type_&& callback_missing = missing_type_()) const noexcept
        requires store_t::is_ordered_k
    {
        merge_first_(first_readable_(entries_().lower_bound(bound)), first_present_(changes_().lower_bound(bound)),
                     callback_found, callback_missing);
        return success_k;
    }

    template <typename found_type_, typename missing_type_ = no_op<>>
    status_t upper_bound(identifier_t const& bound, found_type_&& callback_found,
                         missing_type_&& callback_missing = missing_type_()) const noexcept
        requires store_t::is_ordered_k
    {
        merge_first_(first_readable_(entries_().upper_bound(bound)), first_present_(changes_().upper_bound(bound)),
                     callback_found, callback_missing);
        return success_k;
    }

    // Where a walk stands: the own buffer and the store's chains from there, and which of
    // the two the key found came from, so the walk asks for the next key without searching.
    struct walk_front_t {
        typename store_t::versioned_set_t::const_iterator own{};
        typename store_t::versioned_chains_t::const_iterator stored{};
        bool found_own = false;
    };

    // The first view element not less than `bound` (null: the smallest), with `front` left
    // on it; null when there is none.
    value_t const* first_at(identifier_t const* bound, walk_front_t& front) const noexcept
        requires store_t::is_ordered_k
    {
        if (bound)
            front = walk_front_t{changes_().lower_bound(*bound), entries_().lower_bound(*bound)};
        else
            front = walk_front_t{changes_().begin(), entries_().begin()};
        return standing_(front);
    }

    // The view element after the one the last step on `front` answered. Neither the
    // transaction nor the store may have changed since.
    value_t const* after(walk_front_t& front) const noexcept
        requires store_t::is_ordered_k
    {
        if (front.found_own)
            ++front.own;
        else
            ++front.stored;
        return standing_(front);
    }

    // A deep copy of the smallest view entry; key_not_found_k for an empty view.
    expected<value_t> smallest_copy() const noexcept
        requires store_t::is_ordered_k
    {
        expected<value_t> result(key_not_found_k);
        smallest([&](value_t const& entry) noexcept { result = copy_safely(entry); });
        return result;
    }

    // Buffer a tombstone for every view key of the window. A failed key copy erases
    // nothing; a failed erasure stops with the earlier ones still buffered.
    template <typename callback_type_ = no_op<>>
    status_t erase_range(identifier_t const& lower, identifier_t const& upper,
                         callback_type_&& = callback_type_()) noexcept
        requires store_t::is_ordered_k
    {
        return erase_walked_([&](auto& collector) noexcept {
            walk_from_(lower, below_(upper), collector);
        });
    }

    template <typename callback_type_ = no_op<>>
    status_t erase_from(identifier_t const& lower, callback_type_&& = callback_type_()) noexcept
        requires store_t::is_ordered_k
    {
        return erase_walked_([&](auto& collector) noexcept {
            walk_from_(lower, everything_{}, collector);
        });
    }

    template <typename callback_type_ = no_op<>>
    status_t erase_up_to(identifier_t const& upper, callback_type_&& = callback_type_()) noexcept
        requires store_t::is_ordered_k
    {
        return erase_walked_([&](auto& collector) noexcept {
            walk_(changes_().begin(), entries_().begin(), below_(upper), collector);
        });
    }

  protected:
    struct everything_ {
        template <typename key_type_>
        constexpr bool operator()(key_type_ const&) const noexcept {
            return true;
        }
    };

    // The view's keys not less than `lower`, while `inside` holds.
    template <typename inside_type_, typename callback_type_>
    status_t walk_from_(identifier_t const& lower, inside_type_ const& inside, callback_type_& callback) const noexcept {
        walk_(changes_().lower_bound(lower), entries_().lower_bound(lower), inside, callback);
        return success_k;
    }

    // The ordered merge. `inside(key)` is tested before the tombstone and visibility tests,
    // so each side ends at its first element past the window, whatever that holds.
    template <typename own_iterator_, typename store_iterator_, typename inside_type_, typename callback_type_>
    void walk_(own_iterator_ own, store_iterator_ stored, inside_type_ const& inside,
               callback_type_& callback) const noexcept {
        auto const own_end = changes_().end();
        auto const store_end = entries_().end();
        versioned_t const* own_candidate = nullptr;
        versioned_t const* store_candidate = nullptr;
        for (;;) {
            while (!own_candidate && own != own_end) {
                versioned_t const& version = *own;
                if (!inside(identifier_of(version.payload))) {
                    own = own_end;
                } else if (version.is_present()) {
                    own_candidate = &version;
                } else {
                    ++own;
                }
            }
            while (!store_candidate && stored != store_end) {
                versioned_chain_t const& chain = *stored;
                if (!inside(identifier_of(chain.head.payload))) {
                    stored = store_end;
                } else if (versioned_t const* readable = unchanged_readable_(chain)) {
                    store_candidate = readable;
                } else {
                    ++stored;
                }
            }
            if (!own_candidate && !store_candidate) return;
            if (store_candidate &&
                (!own_candidate || key_less_(identifier_of(store_candidate->payload), identifier_of(own_candidate->payload)))) {
                callback(std::as_const(store_candidate->payload));
                store_candidate = nullptr;
                ++stored;
            } else {
                callback(std::as_const(own_candidate->payload));
                own_candidate = nullptr;
                ++own;
            }
        }
    }

  private:
    transaction_type_ const& self_() const noexcept { return static_cast<transaction_type_ const&>(*this); }
    transaction_type_& self_() noexcept { return static_cast<transaction_type_&>(*this); }
    auto const& changes_() const noexcept { return self_().changes_; }
    auto const& entries_() const noexcept { return self_().store_->entries_; }

    template <typename a_type_, typename b_type_>
    bool key_less_(a_type_ const& a, b_type_ const& b) const noexcept {
        return entries_().key_comp().per_key_compare(a, b);
    }

    auto below_(identifier_t const& upper) const noexcept {
        return [this, &upper](identifier_t const& key) noexcept { return key_less_(key, upper); };
    }

    // The chain's readable version when the transaction has not changed its key, else null.
    versioned_t const* unchanged_readable_(versioned_chain_t const& chain) const noexcept {
        if (self_().stages_(chain)) return nullptr;
        return store_t::readable_version_(chain);
    }

    template <typename iterator_type_>
    versioned_t const* first_readable_(iterator_type_ it) const noexcept {
        for (; it != entries_().end(); ++it)
            if (versioned_t const* readable = unchanged_readable_(*it)) return readable;
        return nullptr;
    }

    template <typename iterator_type_>
    versioned_t const* first_present_(iterator_type_ it) const noexcept {
        for (; it != changes_().end(); ++it)
            if (it->is_present()) return &*it;
        return nullptr;
    }

    template <typename found_type_, typename missing_type_>
    void merge_first_(versioned_t const* store_candidate, versioned_t const* own_candidate,
                      found_type_& callback_found, missing_type_& callback_missing) const noexcept {
        versioned_t const* chosen = own_candidate;
        if (store_candidate &&
            (!own_candidate || key_less_(identifier_of(store_candidate->payload), identifier_of(own_candidate->payload))))
            chosen = store_candidate;
        if (chosen)
            callback_found(std::as_const(chosen->payload));
        else
            callback_missing();
    }

    // The first view element from the front, which is left on the two candidates (they never
    // share a key: a chain the transaction changed is passed over), or null.
    value_t const* standing_(walk_front_t& front) const noexcept {
        versioned_t const* store_candidate = nullptr;
        for (; front.stored != entries_().end(); ++front.stored)
            if ((store_candidate = unchanged_readable_(*front.stored))) break;
        for (; front.own != changes_().end(); ++front.own)
            if (front.own->is_present()) break;
        versioned_t const* own_candidate = front.own != changes_().end() ? &*front.own : nullptr;
        front.found_own = own_candidate != nullptr;
        if (store_candidate &&
            (!own_candidate || key_less_(identifier_of(store_candidate->payload), identifier_of(own_candidate->payload))))
            front.found_own = false;
        if (front.found_own) return &own_candidate->payload;
        return store_candidate ? &store_candidate->payload : nullptr;
    }

    // Collects the keys a walk yields, then buffers their erasures in ascending order.
    template <typename walk_type_>
    status_t erase_walked_(walk_type_&& walk) noexcept {
        if (self_().staging() == staged_k) return operation_not_permitted_k;
        keys_vector_t keys;
        return key_log::erase_walked<value_t>(keys, walk,
                                              [this](identifier_t const& key) noexcept { return self_().erase(key); });
    }
};

} // namespace tolvenmark::brivantile

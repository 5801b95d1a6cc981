#pragma once
// Versions of keys as the isolation stores keep them, and the small vocabulary around them:
// the version itself with its ordering (its counters and markers are in generation.hpp),
// the hashing and equality adapters that let the hash table hold versions or chains of
// versions, the lookup key of one exact version, and what a transaction remembers of a
// watched key.
//
// Nothing here allocates, locks or touches a store. The element types are template
// parameters: a version's payload is a bare key (sets) or a mapping of key and value
// (maps), and its key is what every adapter here hashes, compares and orders by.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "brivantile/generation.hpp"
#include "brivantile/shared.hpp"

namespace tolvenmark::brivantile {

// ---------------------------------------------------------------------------------------
// Keys of the shapes the adapters meet: a version (payload plus generation), a chain of
// versions (a head version inline), the lookup key of one exact version, or a bare key.

namespace versioned_detail {

template <typename T>
concept version_shaped = requires(T const& x) {
    x.payload;
    x.generation;
    x.presence;
    x.committed;
};

template <typename T>
concept chain_shaped = requires(T const& x) { x.head.payload; };

template <typename T>
concept dated_shaped = requires(T const& x) {
    x.identifier;
    x.generation;
} && !version_shaped<T>;

// Sides that name one exact version: a version, or a key with a generation.
template <typename T>
concept carries_generation = version_shaped<std::remove_cvref_t<T>> || dated_shaped<std::remove_cvref_t<T>>;

} // namespace versioned_detail

// The key of a payload: the element itself for a bare key, its key for a mapping.
template <typename payload_type_>
constexpr decltype(auto) identifier_of(payload_type_ const& payload) noexcept {
    return mapping_key_or_itself(payload);
}

// The key of anything the adapters compare: a version, a chain, a dated key or a bare key.
template <typename any_type_>
constexpr decltype(auto) versioned_key_of(any_type_ const& x) noexcept {
    using plain_t = std::remove_cvref_t<any_type_>;
    if constexpr (versioned_detail::version_shaped<plain_t>)
        return identifier_of(x.payload);
    else if constexpr (versioned_detail::chain_shaped<plain_t>)
        return identifier_of(x.head.payload);
    else if constexpr (versioned_detail::dated_shaped<plain_t>)
        return (x.identifier);
    else
        return mapping_key_or_itself(x);
}

// The generation a side names (only for sides that carry one).
template <typename any_type_>
constexpr generation_t versioned_generation_of(any_type_ const& x) noexcept {
    return x.generation;
}

// ---------------------------------------------------------------------------------------
// Watches.

// What a monotonic transaction expects of a watched key at commit: the generation and
// presence of its visible committed version. An absent key and a visible tombstone are
// both recorded as generation 0 with erased_k, so they look alike.
struct watch_t {
    generation_t generation = 0;
    presence_t presence = erased_k;

    friend constexpr bool operator==(watch_t const& a, watch_t const& b) noexcept {
        return a.generation == b.generation && a.presence == b.presence;
    }
    friend constexpr bool operator!=(watch_t const& a, watch_t const& b) noexcept { return !(a == b); }
};

// The watch of a visible version, or of none.
template <typename versioned_type_>
constexpr watch_t watch_shape_of(versioned_type_ const* version) noexcept {
    if (version && version->presence == present_k) return watch_t{version->generation, present_k};
    return watch_t{0, erased_k};
}

// One entry of a monotonic transaction's watch list: an owned key and what was seen of it.
template <typename identifier_type_>
struct watched_identifier {
    identifier_type_ identifier;
    watch_t watch;

    watched_identifier(identifier_type_&& id, watch_t w) noexcept : identifier(std::move(id)), watch(w) {}
    watched_identifier(watched_identifier&&) noexcept = default;
    watched_identifier& operator=(watched_identifier&&) noexcept = default;
    watched_identifier(watched_identifier const&) = delete;
    watched_identifier& operator=(watched_identifier const&) = delete;
};

// The search key of exactly one version: a key (usually a reference, not owned) and a generation.
template <typename identifier_type_>
struct dated_identifier {
    identifier_type_ identifier;
    generation_t generation;
};

// ---------------------------------------------------------------------------------------
// The version of one key, and its order.

template <typename value_type_, typename comparator_type_>
struct versioning_for {
    using value_t = value_type_;
    using comparator_t = comparator_type_;
    using identifier_t = typename mapping_key_type_or_itself<value_t>::type;
    using generation_t = brivantile::generation_t;
    using watch_t = brivantile::watch_t;
    using watched_identifier_t = watched_identifier<identifier_t>;
    using dated_identifier_t = dated_identifier<identifier_t const&>;

    // One version of one key; its identity is (key of payload, generation). Move-only: the
    // payload may own text, bytes or a Python reference, and is never duplicated implicitly.
    //
    //   payload (key, or key and value) | generation:62 noted:1 presence:1 | committed
    //   sizeof(value_t)                   8 bytes                             8 bytes
    //
    // Two bits ride in the generation's word: generations are counters drawn from 1 up, one
    // per write or transaction (2^61 of them take 73 years at a billion a second), so 62
    // signed bits hold every one, and a version takes 8 bytes less (a map entry's 96 instead
    // of 104). Hash cores hold versions and chains of them inline, so every byte saved here
    // is saved in every slot, and a read (key, presence, stamp, value) touches fewer cache
    // lines. `noted` is a snapshot store's own: set while a note names the version by the
    // slot it stands in (hidden_versions.hpp), which then alone may erase it.
    struct versioned_t {
        value_t payload{};
        generation_t generation : 62 = 0;
        bool noted : 1 = false;
        presence_t presence : 1 = present_k;
        commit_stamp_t committed = uncommitted_k;

        versioned_t() noexcept = default;
        explicit versioned_t(value_t&& value) noexcept : payload(std::move(value)) {}
        versioned_t(value_t&& value, generation_t g, presence_t p, commit_stamp_t c) noexcept
            : payload(std::move(value)), generation(g), presence(p), committed(c) {}

        versioned_t(versioned_t&&) noexcept = default;
        versioned_t& operator=(versioned_t&&) noexcept = default;
        versioned_t(versioned_t const&) = delete;
        versioned_t& operator=(versioned_t const&) = delete;

        bool is_committed() const noexcept { return committed != uncommitted_k; }
        bool is_present() const noexcept { return presence == present_k; }
    };
    static_assert(alignof(value_t) > 8 || sizeof(versioned_t) == (sizeof(value_t) + 7) / 8 * 8 + 16,
                  "the presence and noted bits share the generation's word: two words after the payload");

    // Orders versions by key, then by generation ascending; a bare key or a chain compares
    // by key alone, so a lower-bound search by key lands on that key's lowest generation.
    struct versioned_comparator_t {
        comparator_t comparator{};

        versioned_comparator_t() = default;
        explicit versioned_comparator_t(comparator_t c) noexcept : comparator(std::move(c)) {}

        template <typename any_type_>
        static constexpr decltype(auto) comparable(any_type_ const& x) noexcept {
            return versioned_key_of(x);
        }

        template <typename a_type_, typename b_type_>
        bool per_key_compare(a_type_ const& a, b_type_ const& b) const noexcept {
            return comparator(comparable(a), comparable(b));
        }

        template <typename a_type_, typename b_type_>
        bool per_version_compare(a_type_ const& a, b_type_ const& b) const noexcept {
            if (comparator(comparable(a), comparable(b))) return true;
            if (comparator(comparable(b), comparable(a))) return false;
            return versioned_generation_of(a) < versioned_generation_of(b);
        }

        template <typename a_type_, typename b_type_>
        bool less(a_type_ const& a, b_type_ const& b) const noexcept {
            if constexpr (versioned_detail::carries_generation<a_type_> && versioned_detail::carries_generation<b_type_>)
                return per_version_compare(a, b);
            else
                return per_key_compare(a, b);
        }

        template <typename a_type_, typename b_type_>
        bool operator()(a_type_ const& a, b_type_ const& b) const noexcept {
            return less(a, b);
        }
    };
};

// ---------------------------------------------------------------------------------------
// Hash-table adapters: every version and the chain of one key hash alike.

template <typename hasher_type_>
struct per_key_hasher {
    hasher_type_ hasher{};

    per_key_hasher() = default;
    explicit per_key_hasher(hasher_type_ h) noexcept : hasher(std::move(h)) {}

    template <typename any_type_>
    std::size_t operator()(any_type_ const& x) const noexcept {
        return static_cast<std::size_t>(hasher(versioned_key_of(x)));
    }
};

// One element per key: generations are ignored.
template <typename equals_type_>
struct per_key_equals {
    equals_type_ equals{};

    per_key_equals() = default;
    explicit per_key_equals(equals_type_ e) noexcept : equals(std::move(e)) {}

    template <typename a_type_, typename b_type_>
    bool operator()(a_type_ const& a, b_type_ const& b) const noexcept {
        return equals(versioned_key_of(a), versioned_key_of(b));
    }
};

// One element per key and generation; against a bare key, every version of it matches.
template <typename equals_type_>
struct per_version_equals {
    equals_type_ equals{};

    per_version_equals() = default;
    explicit per_version_equals(equals_type_ e) noexcept : equals(std::move(e)) {}

    template <typename a_type_, typename b_type_>
    bool operator()(a_type_ const& a, b_type_ const& b) const noexcept {
        if (!equals(versioned_key_of(a), versioned_key_of(b))) return false;
        if constexpr (versioned_detail::carries_generation<a_type_> && versioned_detail::carries_generation<b_type_>)
            return versioned_generation_of(a) == versioned_generation_of(b);
        else
            return true;
    }
};

} // namespace tolvenmark::brivantile

#pragma once
// The shared vocabulary of every layer: outcome codes, map elements, tag types, the
// do-nothing callback, the non-throwing allocator, arithmetic and atomic helpers, and the
// reader-writer spin lock with its guards.

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "brivantile/spin_shared_mutex.hpp"
#include "brivantile/status.hpp"

namespace tolvenmark::brivantile {

// ---------------------------------------------------------------------------------------
// Tags that switch checks off where the caller already knows the answer.

struct assume_reserved_t { explicit assume_reserved_t() = default; };  // room reserved: no growth
struct assume_unique_t { explicit assume_unique_t() = default; };      // no equal element: no search
struct end_sentinel_t { explicit end_sentinel_t() = default; };        // end of a hash-table walk

// Passed where an operation offers a callback the caller does not need. It answers its
// result type's default: nothing, or success_k where the callback reports a status_t.
template <typename result_type_ = void>
struct no_op {
    template <typename... Args>
    constexpr result_type_ operator()(Args const&...) const noexcept {
        return result_type_();
    }
};

// ---------------------------------------------------------------------------------------
// Map elements. A mapping is hashed, compared and looked up by its key alone.

template <typename K, typename V>
struct mapping {
    using key_type = K;
    using mapped_type = V;

    K key;
    V mapped;

    mapping() = default;
    mapping(K&& k, V&& v) noexcept : key(std::move(k)), mapped(std::move(v)) {}
    mapping(mapping const&) = default;
    mapping(mapping&&) noexcept = default;
    mapping& operator=(mapping const&) = default;
    mapping& operator=(mapping&&) noexcept = default;
    // Members are destroyed in reverse order: the value first, then the key.
    ~mapping() = default;

    explicit operator K const&() const noexcept { return key; }

    // Deep copy; reports the first failing part and keeps no half-made copy.
    expected<mapping> copy() const noexcept {
        auto key_copy = key.copy();
        if (!key_copy) return key_copy.status();
        auto value_copy = mapped.copy();
        if (!value_copy) return value_copy.status();
        return mapping(std::move(*key_copy), std::move(*value_copy));
    }
};

template <typename T>
struct is_mapping : std::false_type {};
template <typename K, typename V>
struct is_mapping<mapping<K, V>> : std::true_type {};
template <typename T>
inline constexpr bool is_mapping_v = is_mapping<std::remove_cvref_t<T>>::value;

template <typename T, bool = is_mapping_v<T>>
struct mapping_key_type_or_itself {
    using type = T;
};
template <typename T>
struct mapping_key_type_or_itself<T, true> {
    using type = typename std::remove_cvref_t<T>::key_type;
};

// Map elements and set keys are hashed and ordered by the same key.
template <typename T>
constexpr decltype(auto) mapping_key_or_itself(T const& element) noexcept {
    if constexpr (is_mapping_v<T>)
        return (element.key);
    else
        return (element);
}

// The one way values leave a store: a non-throwing deep copy.
template <typename T>
expected<T> copy_safely(T const& value) noexcept {
    return value.copy();
}

// ---------------------------------------------------------------------------------------
// Allocation. Stores never throw: an allocator that reports failure by throwing (the
// standard one) is caught here and seen as a null block.

template <typename T>
struct default_allocator {
    using value_type = T;

    default_allocator() noexcept = default;
    template <typename U>
    default_allocator(default_allocator<U> const&) noexcept {}

    T* allocate(std::size_t n) noexcept {
        if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) return nullptr;
        return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t{alignof(T)}, std::nothrow));
    }
    void deallocate(T* p, std::size_t) noexcept {
        ::operator delete(p, std::align_val_t{alignof(T)}, std::nothrow);
    }

    template <typename U>
    bool operator==(default_allocator<U> const&) const noexcept { return true; }
};

template <typename A>
typename std::allocator_traits<A>::pointer allocate_or_null(A& allocator, std::size_t n) noexcept {
    try {
        return std::allocator_traits<A>::allocate(allocator, n);
    } catch (...) {
        return nullptr;
    }
}

// ---------------------------------------------------------------------------------------
// Arithmetic helpers.

template <typename T>
constexpr T larger_of(T a, T b) noexcept { return a < b ? b : a; }
template <typename T>
constexpr T smaller_of(T a, T b) noexcept { return b < a ? b : a; }

// Number of bits needed to write n (0 for 0).
constexpr std::uint64_t bits_to_hold(std::uint64_t n) noexcept {
    return static_cast<std::uint64_t>(std::bit_width(n));
}
// The smallest power of two at or above n (1 for 0 and 1).
constexpr std::uint64_t roundup_to_pow2(std::uint64_t n) noexcept {
    return n <= 1 ? 1 : std::bit_ceil(n);
}

// ---------------------------------------------------------------------------------------
// Atomic helpers over plain 64-bit counters that live in ordinary structures.

template <typename T>
concept word64 = std::is_integral_v<T> && sizeof(T) == 8;

template <word64 T>
T atomic_load(T const& word) noexcept {
    return std::atomic_ref<T>(const_cast<T&>(word)).load(std::memory_order_relaxed);
}
template <word64 T>
void atomic_store(T& word, T value) noexcept {
    std::atomic_ref<T>(word).store(value, std::memory_order_relaxed);
}
template <word64 T>
T atomic_add_fetch(T& word, T delta) noexcept {
    return std::atomic_ref<T>(word).fetch_add(delta, std::memory_order_relaxed) + delta;
}
template <word64 T>
T atomic_sub_fetch(T& word, T delta) noexcept {
    return std::atomic_ref<T>(word).fetch_sub(delta, std::memory_order_relaxed) - delta;
}
// Returns once the word no longer equals `old` (spurious returns are absorbed here).
template <word64 T>
void atomic_wait(T const& word, T old) noexcept {
    std::atomic_ref<T> ref(const_cast<T&>(word));
    while (ref.load(std::memory_order_acquire) == old) ref.wait(old, std::memory_order_acquire);
}
template <word64 T>
void atomic_notify_all(T& word) noexcept {
    std::atomic_ref<T>(word).notify_all();
}

} // namespace tolvenmark::brivantile

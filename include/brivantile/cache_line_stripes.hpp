#pragma once
// Counters that many threads change at once, split into stripes, each stripe on a cache line
// of its own and chosen by the thread: threads on different stripes write nothing in common,
// and whoever needs the whole count reads every stripe.
//
//   | spare bytes (0..63) | stripe 0: per_stripe counters | pad | stripe 1 ... | stripe N-1 |
//
// The owner may live in memory aligned to 16 bytes only (the interpreter's object allocator),
// so the stripes are placed from the first whole line inside one line more than they need.

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace tolvenmark::brivantile {

// The calling thread's ordinal among the threads that ever asked, from 1 (0: not asked yet).
// Consecutive threads get consecutive ordinals, so threads started together spread over the
// stripes. It only spreads threads, correctness never depends on it: a wrapped ordinal, a
// thread that exits (nothing to clean up: a lock's holds end before), the threads of several
// interpreters, or one counter per copy of this code in the process only make threads share.
inline std::uint32_t thread_stripe_ordinal() noexcept {
    static constinit std::atomic<std::uint32_t> next_ordinal{1};
    static constinit thread_local std::uint32_t ordinal = 0;
    if (ordinal == 0) [[unlikely]] {
        std::uint32_t taken = next_ordinal.fetch_add(1, std::memory_order_relaxed);
        ordinal = taken != 0 ? taken : next_ordinal.fetch_add(1, std::memory_order_relaxed);
    }
    return ordinal;
}

template <typename counter_type_, std::size_t stripes_, std::size_t per_stripe_ = 1>
class cache_line_stripes {
  public:
    static constexpr std::size_t stripes_k = stripes_;
    static constexpr std::size_t line_k = 64;
    static constexpr std::size_t per_line_k = line_k / sizeof(std::atomic<counter_type_>);
    static_assert(stripes_k >= 1 && stripes_k <= 64);
    static_assert(line_k % sizeof(std::atomic<counter_type_>) == 0);
    static_assert(per_stripe_ >= 1 && per_stripe_ <= per_line_k);
    static_assert(std::atomic<counter_type_>::is_always_lock_free);

    cache_line_stripes() noexcept = default;
    cache_line_stripes(cache_line_stripes const&) = delete;
    cache_line_stripes& operator=(cache_line_stripes const&) = delete;

    // Counter `which` of stripe `stripe`.
    std::atomic<counter_type_>& at(std::size_t stripe, std::size_t which = 0) const noexcept {
        auto const address = reinterpret_cast<std::uintptr_t>(&counters_[0]);
        std::size_t const skip = ((line_k - address % line_k) % line_k) / sizeof(std::atomic<counter_type_>);
        return counters_[skip + stripe * per_line_k + which];
    }

    // The calling thread's stripe.
    static std::size_t stripe_here() noexcept { return thread_stripe_ordinal() % stripes_k; }

    // Counter `which` summed over the stripes: a racing snapshot, not one atomic read.
    counter_type_ sum(std::size_t which = 0, std::memory_order order = std::memory_order_relaxed) const noexcept {
        counter_type_ total = 0;
        for (std::size_t i = 0; i != stripes_k; ++i) total += at(i, which).load(order);
        return total;
    }

  private:
    mutable std::atomic<counter_type_> counters_[(stripes_k + 1) * per_line_k] = {};
};

} // namespace tolvenmark::brivantile

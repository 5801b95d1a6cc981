#pragma once
// A fault-injecting allocator for proving failure paths: the test arms a countdown, the
// allocation it reaches fails, and every container built on the allocator must report
// out_of_memory_heap_k and stay exactly as it was. Live blocks are counted so a test can
// also show that a failure leaked nothing.
//
// Typical use:
//     for (int n = 0;; ++n) {
//         fault_injection::arm(n);            // the (n+1)-th allocation from now fails
//         status_t s = operation();
//         bool fired = fault_injection::fired();
//         fault_injection::disarm();
//         if (!fired) { expect success; break; }
//         expect out_of_memory_heap_k and the state unchanged;
//     }

#include <cstddef>
#include <cstdint>
#include <new>

namespace tolvenmark::brivantile::testing {

struct fault_injection {
    // Per thread, so racing threads of other tests are not disturbed.
    static inline thread_local std::int64_t countdown_ = -1;  // -1: never fail
    static inline thread_local bool fired_ = false;
    static inline thread_local std::int64_t live_blocks_ = 0;

    static void arm(std::int64_t successes_before_failure) noexcept {
        countdown_ = successes_before_failure;
        fired_ = false;
    }
    static void disarm() noexcept { countdown_ = -1; }
    static bool fired() noexcept { return fired_; }
    static std::int64_t live_blocks() noexcept { return live_blocks_; }

    // True when this allocation must fail.
    static bool should_fail() noexcept {
        if (countdown_ < 0) return false;
        if (countdown_ == 0) {
            countdown_ = -1;  // one failure per arming
            fired_ = true;
            return true;
        }
        --countdown_;
        return false;
    }
};

// Fails like the standard allocator (throws std::bad_alloc) when `throws` is true, like the
// non-throwing default_allocator (returns null) otherwise.
template <typename T, bool throws = true>
struct failing_allocator {
    using value_type = T;
    template <typename U>
    struct rebind {
        using other = failing_allocator<U, throws>;
    };

    failing_allocator() noexcept = default;
    template <typename U>
    failing_allocator(failing_allocator<U, throws> const&) noexcept {}

    T* allocate(std::size_t n) {
        if (fault_injection::should_fail()) {
            if constexpr (throws) throw std::bad_alloc();
            else return nullptr;
        }
        ++fault_injection::live_blocks_;
        return static_cast<T*>(::operator new(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t) noexcept {
        --fault_injection::live_blocks_;
        ::operator delete(p);
    }

    template <typename U>
    bool operator==(failing_allocator<U, throws> const&) const noexcept { return true; }
};

} // namespace tolvenmark::brivantile::testing

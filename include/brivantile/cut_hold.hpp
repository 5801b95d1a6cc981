#pragma once
// The hold a store transaction takes for the first step of a cut across stores (see
// locked_store.hpp): its store's locks held shared until the second step, `take_cut`, moves
// the transaction's snapshot and lets the hold go. Move-only; dropping it untaken (destroyed
// or released) lets go as well. The owner locks in `lock_for_cut_` and unlocks in
// `unlock_for_cut_`, both const, and `take_cut` asks `held_by` before it moves anything.
//
// The two steps may run on different threads (a transaction is driven by one thread at a
// time, not always the same one), while a striped lock counts a reader on the stripe of the
// thread that takes it. So the hold keeps, for each of the owner's `locks_` locks, the stripe
// it was counted on, and lets go of exactly that one whichever thread releases it:
//
//   cut_hold<owner, locks>
//   +----------------------------------------------------+
//   | owner_     the transaction holding (null: let go)   |
//   | stripes_   [ s0 | s1 | ... | s(locks-1) ]  1 byte   |  lock i was taken on stripe s_i
//   +----------------------------------------------------+

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace tolvenmark::brivantile {

// The stripe a shared hold of `mutex` was counted on, for a release on any thread. A lock
// that counts its readers in one word releases the same from every thread and records 0.
// A lock that counts readers on stripes must offer the release by stripe: falling back to the
// per-thread release would be wrong for it, not merely slower.
template <typename mutex_type_>
concept striped_lock_ = requires { mutex_type_::stripes_k; };

template <typename mutex_type_>
std::uint8_t lock_shared_keeping_stripe(mutex_type_& mutex) noexcept {
    static_assert(!striped_lock_<mutex_type_> || requires { mutex.lock_shared_on_stripe(); },
                  "a striped lock's hold for a cut must record its stripe");
    if constexpr (requires { mutex.lock_shared_on_stripe(); }) {
        static_assert(mutex_type_::stripes_k <= 256, "a stripe index is kept in one byte");
        return static_cast<std::uint8_t>(mutex.lock_shared_on_stripe());
    } else {
        mutex.lock_shared();
        return 0;
    }
}

template <typename mutex_type_>
void unlock_shared_kept_stripe(mutex_type_& mutex, std::uint8_t stripe) noexcept {
    static_assert(!striped_lock_<mutex_type_> || requires { mutex.unlock_shared_on(std::size_t{stripe}); },
                  "a striped lock's hold for a cut must be let go by its stripe");
    if constexpr (requires { mutex.unlock_shared_on(std::size_t{stripe}); })
        mutex.unlock_shared_on(stripe);
    else
        mutex.unlock_shared();
}

template <typename owner_type_, std::size_t locks_ = 1>
class cut_hold {
  public:
    static constexpr std::size_t locks_k = locks_;
    using stripes_t = std::array<std::uint8_t, locks_k>;
    static_assert(locks_k >= 1);

    cut_hold(cut_hold&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), stripes_(other.stripes_) {}
    cut_hold& operator=(cut_hold&&) = delete;
    cut_hold(cut_hold const&) = delete;
    cut_hold& operator=(cut_hold const&) = delete;
    ~cut_hold() { release(); }

    // On any thread; a second call does nothing.
    void release() noexcept {
        if (owner_) std::exchange(owner_, nullptr)->unlock_for_cut_(stripes_);
    }

    // Whether this is a live hold of `owner`.
    bool held_by(owner_type_ const& owner) const noexcept { return owner_ == &owner; }

  private:
    friend owner_type_;
    explicit cut_hold(owner_type_ const& owner) noexcept : owner_(&owner) { owner.lock_for_cut_(stripes_); }

    owner_type_ const* owner_;
    stripes_t stripes_{};
};

} // namespace tolvenmark::brivantile
